#pragma once

#include <Vorn/Net/TcpServer/Options.h>
#include <memory>

namespace Vorn::Log {
class LogString;
}
namespace Vorn::Net::Socket {
class ActiveSocket;
class TlsContext;
} // namespace Vorn::Net::Socket

namespace Vorn::Net::TcpServer {

/// One accepted client of a Server, run as its own task. A subclass supplies the protocol.
/// Everything the connection logs about itself goes to its connection log, which the server writes
/// out as one record when the connection ends.
class VORN_API Connection {
public:
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual std::shared_ptr<Vorn::Log::LogString> connectionLog();

    /// Runs the connection: TLS when the security level asks for it, the protocol, then shutdown.
    void start();
    /// Cancels the socket: a blocking call of the protocol fails as cancelled, and every later one.
    void stopAsync();

protected:
    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options);

    std::shared_ptr<Vorn::Log::LogString> m_connectionLog;
    std::unique_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    SecurityLevel m_security;
    std::chrono::milliseconds m_timeout;

private:
    /// The whole protocol dialogue on m_socket; returns when it ends, throws on failure.
    virtual void onExecuteProtocol() = 0;
};

} // namespace Vorn::Net::TcpServer
