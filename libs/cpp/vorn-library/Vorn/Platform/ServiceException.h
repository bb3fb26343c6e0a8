#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform {

/// A service failure on the service bus. Inside a process it travels as this exception; between
/// the answering and the asking side as the error envelope ({"result":1359,...}) that toJson()
/// writes and the reply constructor reads back. The code is always 0.
class VORN_API ServiceException : public GenericException {
public:
    ServiceException(const std::string& errorRef, const std::string& message, const Variant& data,
                     Operation&& operation);
    /// Rebuilds the exception from a parsed error envelope: "errMsg" is required; "errRef"
    /// defaults to "internalServerError", "data" to null, "service" and "operation" to "".
    explicit ServiceException(const Variant& reply);
    ServiceException(const ServiceException&) = default;
    ServiceException(ServiceException&&) = default;
    ServiceException& operator=(const ServiceException&) = default;
    ServiceException& operator=(ServiceException&&) = default;
    ~ServiceException() override;

    /// The error envelope, keys in the order result, errMsg, errRef, data, service, operation.
    /// The operation's params are not written.
    std::string toJson() const;
    /// Stamps the failing call onto the exception.
    void setOperation(Operation&& operation);

    const std::string& errorRef() const { return m_errorRef; }
    const Variant& data() const { return m_data; }

private:
    std::string m_errorRef;
    Variant m_data;
    Operation m_operation;
};

} // namespace Vorn::Platform
