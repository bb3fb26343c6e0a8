#pragma once

#include <string>
#include <Vorn/Exception.h>

namespace Vorn::Net::Socket {

/// A failed socket operation: "An error occurred while executing socket operation. | operation=%s | error=%s",
/// or a ready message.
class VORN_API SocketException : public GenericException {
public:
    SocketException(const std::string& operation, const std::string& error);
    /// The same, keeping the errno of the failure so callers can tell transient errors apart.
    SocketException(const std::string& operation, const std::string& error, int systemError);
    explicit SocketException(const std::string& message);
    ~SocketException() override;

    /// The errno behind the failure, 0 when unknown.
    int systemError() const { return m_systemError; }

private:
    int m_systemError = 0;
};

/// A blocking call interrupted by cancel() or close().
class VORN_API BlockingOperationCanceledException : public SocketException {
public:
    explicit BlockingOperationCanceledException(const std::string& operation);
    ~BlockingOperationCanceledException() override;
};

/// A blocking call whose time-out expired; the socket stays usable.
class VORN_API BlockingOperationTimeoutException : public SocketException {
public:
    explicit BlockingOperationTimeoutException(const std::string& operation);
    ~BlockingOperationTimeoutException() override;
};

/// The peer's certificate was refused (chain or host name).
class VORN_API CertificateValidationException : public SocketException {
public:
    explicit CertificateValidationException(const std::string& issuer);
    /// "An error occurred while validating certificate. | reason=%s | subject=%s | issuer=%s", the
    /// reason being OpenSSL's verification result ("certificate has expired", "hostname mismatch").
    CertificateValidationException(const std::string& issuer, const std::string& reason, const std::string& subject);
    ~CertificateValidationException() override;

    const std::string& issuer() const { return m_issuer; }

private:
    std::string m_issuer;
};

/// A TLS context that could not be built.
class VORN_API TlsContextException : public SocketException {
public:
    explicit TlsContextException(const std::string& message) : SocketException(message) {}
    ~TlsContextException() override;
};

/// A Windows Sockets error number (translated from errno or a resolver code).
class VORN_API WinsockException : public SocketException {
public:
    explicit WinsockException(int error);
    ~WinsockException() override;

    /// From an errno value, through the one errno table.
    static WinsockException fromErrno(int err);

    int error() const { return m_error; }

private:
    int m_error;
};

} // namespace Vorn::Net::Socket
