#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Variant.h>
#include <Vorn/VariantInvalidOperationException.h>

namespace Vorn {

namespace {

constexpr size_t maxValueText = 1000;

std::string renderValue(const Variant& value)
{
    try {
        // The text goes into messages that get logged: secrets are masked as in a log record.
        std::string text = Log::hidePrivateStringInJson(value.toJson());
        if (text.size() > maxValueText)
            text.resize(maxValueText);
        return text;
    } catch (const std::exception&) {
        // Times, dates and binaries have no JSON form; the message must still be built.
        return "jsonFailedToRender";
    }
}

} // namespace

VariantInvalidOperationException::VariantInvalidOperationException(const char* operation, const Variant& value)
    : InvalidOperationException(format("Variant: Invalid operation | operation=%s | type=%s | value=%s", operation,
                                       Variant::typeToString(value.type()).c_str(), renderValue(value).c_str()))
{
}

VariantInvalidOperationException::~VariantInvalidOperationException() = default;

} // namespace Vorn
