#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <Vorn/Net/TcpServer/Options.h>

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
    /// A protocol with sockets of its own (a data connection) cancels those too. Called from other
    /// threads, possibly under the server's lock: it must not block.
    virtual void stopAsync();
    /// When the connection was accepted (its construction): deadlines of the first request count
    /// from here, not from when a worker took the connection.
    std::chrono::steady_clock::time_point accepted() const { return m_accepted; }
    /// Since when the protocol waits for the client's next request; empty while it serves one.
    std::optional<std::chrono::steady_clock::time_point> idleSince() const;

protected:
    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options);

    std::shared_ptr<Vorn::Log::LogString> m_connectionLog;
    std::unique_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    SecurityLevel m_security;
    std::chrono::milliseconds m_timeout;
    std::chrono::steady_clock::time_point m_accepted = std::chrono::steady_clock::now();

    /// The protocol reports whether it waits for its peer (idle: for a next request, or on a
    /// send or transfer that is not moving) or works on a request itself; an idle connection may be
    /// taken and closed to make room for waiting ones (Options::closeIdleAfterWaiting). Each call
    /// with true marks progress: the idle time counts from it. False once the connection has been
    /// taken: the caller must then not start the work (its socket is cancelled already).
    bool setIdle(bool idle);
    /// Reports bytes a transfer moved while the protocol waits on its peer: once they add up to a
    /// few hundred, that is progress (setIdle(true)). A slow transfer that keeps moving is never
    /// taken; a client trickling a byte now and then still counts as idle.
    void transferred(size_t bytes);

private:
    friend class Server;
    /// Clears the idle mark: true when it was set (the caller then closes the connection).
    bool takeIdle();

    static constexpr int64_t kTaken = -1;
    std::atomic<int64_t> m_idleSince{0}; // steady-clock ticks; 0 while busy, kTaken once taken
    size_t m_sinceProgress = 0;          // bytes transferred since the last progress (protocol thread only)

    /// The whole protocol dialogue on m_socket; returns when it ends, throws on failure.
    virtual void onExecuteProtocol() = 0;
};

} // namespace Vorn::Net::TcpServer
