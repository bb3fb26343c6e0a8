/*
 * Builds each socket exception's message as pipe-separated key=value text through format, and
 * keeps the extra fields (system error, issuer, Windows Sockets code) beside the message so
 * callers can read them without parsing it.
 */
#include <Vorn/Net/Socket/SocketException.h>

#include <Vorn/ErrorMap.h>
#include <Vorn/Format.h>

namespace Vorn::Net::Socket {

SocketException::SocketException(const std::string& operation, const std::string& error)
    : GenericException(format("An error occurred while executing socket operation. | operation=%s | error=%s",
                              operation.c_str(), error.c_str()))
{
}

// Delegates for the message, then stores the errno; the two-argument form leaves systemError() at
// 0.
SocketException::SocketException(const std::string& operation, const std::string& error, int systemError)
    : SocketException(operation, error)
{
    m_systemError = systemError;
}

// Takes the message as it is, with no operation or error fields; the derived exceptions pass their
// own ready text through here.
SocketException::SocketException(const std::string& message) : GenericException(message) {}

BlockingOperationCanceledException::BlockingOperationCanceledException(const std::string& operation)
    : SocketException(format("Blocking socket operation canceled. | operation=%s", operation.c_str()))
{
}

BlockingOperationTimeoutException::BlockingOperationTimeoutException(const std::string& operation)
    : SocketException(format("Blocking socket operation timeout. | operation=%s", operation.c_str()))
{
}

CertificateValidationException::CertificateValidationException(const std::string& issuer)
    : SocketException(format("An error occurred while validating certificate. | issuer=%s", issuer.c_str())),
      m_issuer(issuer)
{
}

// The issuer goes both into the text and into m_issuer, so callers can read it without parsing the
// message.
CertificateValidationException::CertificateValidationException(const std::string& issuer, const std::string& reason,
                                                               const std::string& subject)
    : SocketException(format("An error occurred while validating certificate. | reason=%s | subject=%s | issuer=%s",
                             reason.c_str(), subject.c_str(), issuer.c_str())),
      m_issuer(issuer)
{
}

WinsockException::WinsockException(int error)
    : SocketException(format("Windows Sockets error | error=%d", error)), m_error(error)
{
}

WinsockException WinsockException::fromErrno(int err)
{
    // A code of 0 from the table is replaced by the errno itself, so an errno with no entry still
    // yields an exception whose error() is that errno.
    const int code = ErrorMap::toWinsock(err);
    return WinsockException(code != 0 ? code : err);
}

SocketException::~SocketException() = default;
BlockingOperationCanceledException::~BlockingOperationCanceledException() = default;
BlockingOperationTimeoutException::~BlockingOperationTimeoutException() = default;
CertificateValidationException::~CertificateValidationException() = default;
TlsContextException::~TlsContextException() = default;
WinsockException::~WinsockException() = default;

} // namespace Vorn::Net::Socket
