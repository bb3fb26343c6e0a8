#pragma once

#include <memory>
#include <Vorn/Net/HttpServer/ConnectionInfo.h>

namespace Vorn::Net::Socket {
class SocketException;
}

namespace Vorn::Net::HttpServer {

/// Pairs a failed connection with the socket error that ended it. A movable record.
class VORN_API ConnectionException {
public:
    ConnectionException();
    /// A null exception throws GenericException "ConnectionException: Exception was not set."
    ConnectionException(std::unique_ptr<Vorn::Net::Socket::SocketException> exception, ConnectionInfo connection);
    ConnectionException(ConnectionException&&) noexcept;
    ConnectionException& operator=(ConnectionException&&) noexcept;
    ~ConnectionException();

    ConnectionInfo& connection() { return m_connection; }
    Vorn::Net::Socket::SocketException& exception() const { return *m_exception; }

private:
    ConnectionInfo m_connection;
    std::unique_ptr<Vorn::Net::Socket::SocketException> m_exception;
};

} // namespace Vorn::Net::HttpServer
