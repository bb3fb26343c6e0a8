#include <Vorn/Json/Object.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/Envelope.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Utf8.h>

namespace Vorn::Platform {

namespace {

std::string textOr(const Variant& reply, const char* key, const char* fallback)
{
    const Variant* member = reply.find(key);
    if (member == nullptr || member->isNull())
        return fallback;
    return static_cast<std::string>(*member);
}

} // namespace

ServiceException::ServiceException(const std::string& errorRef, const std::string& message, const Variant& data,
                                   Operation&& operation)
    : GenericException(message), m_errorRef(errorRef), m_data(data), m_operation(std::move(operation))
{
}

ServiceException::ServiceException(const Variant& reply)
    : GenericException(static_cast<std::string>(reply["errMsg"])),
      m_errorRef(textOr(reply, "errRef", "internalServerError"))
{
    if (const Variant* data = reply.find("data"); data != nullptr)
        m_data = *data;
    m_operation.service = textOr(reply, "service", "");
    m_operation.operation = textOr(reply, "operation", "");
}

ServiceException::~ServiceException() = default;

std::string ServiceException::toJson() const
{
    // A caller's bytes reach the error (a service or operation name, echoed in the message and in
    // "service" and "operation"); those that are no UTF-8 are written as U+FFFD, so that every reader
    // of the reply, the caller's included, takes it. A name longer than any service's or operation's
    // comes back cut, with its length.
    return validUtf8(Json::Object()
                         .add("result", Envelope::resultServiceError)
                         .add("errMsg", what())
                         .add("errRef", m_errorRef)
                         .add("data", m_data)
                         .add("service", echoedText(m_operation.service))
                         .add("operation", echoedText(m_operation.operation))
                         .toString());
}

void ServiceException::setOperation(Operation&& operation)
{
    m_operation = std::move(operation);
}

} // namespace Vorn::Platform
