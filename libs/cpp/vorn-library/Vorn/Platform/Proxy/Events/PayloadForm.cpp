/*
 * Turns a failed payload check into one exception that names the event, its expected form, the
 * path in the payload and a short word for what came there. refuse builds the message and takes
 * its "got" part from describe.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/Proxy/Events/PayloadForm.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

PayloadForm::PayloadForm(std::string event, std::string form) : m_event(std::move(event)), m_form(std::move(form)) {}

void PayloadForm::refuse(const std::string& at, const Vorn::Variant* got) const
{
    throw Vorn::InvalidOperationException(
        Vorn::format("Event payload has not the form of the event | event=%s | form=%s | at=%s | got=%s",
                     m_event.c_str(), m_form.c_str(), at.c_str(), describe(got).c_str()));
}

std::string PayloadForm::describe(const Vorn::Variant* value)
{
    if (value == nullptr)
        return "nothing";
    using Type = Vorn::Variant::Type;
    // Integer types are widened to int64_t and floating types are printed with %.15g, so an Int32
    // 2 reads "the number 2" and a Double 2.5 reads "the number 2.5".
    switch (value->type()) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return static_cast<bool>(*value) ? "true" : "false";
    case Type::Byte:
    case Type::Short:
    case Type::Int32:
    case Type::Int64:
        return "the number " + std::to_string(static_cast<int64_t>(*value));
    case Type::Float:
    case Type::Double:
        return Vorn::format("the number %.15g", static_cast<double>(*value));
    case Type::String:
        return "a text";
    case Type::Vector:
        return "an array";
    case Type::Map:
        return "an object";
    default:
        return "a value of no JSON type";
    }
}

} // namespace Vorn::Platform::Proxy::Events
