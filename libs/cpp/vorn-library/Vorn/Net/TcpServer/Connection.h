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
    /// Asks the connection to end. A protocol that reports its waits for a next request
    /// (setIdle) ends at its next such wait, so a request it serves still gets its answer; any
    /// other has its socket cancelled at once: a blocking call fails as cancelled, and every later one.
    void stopAsync();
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

    /// The protocol reports whether it waits for a next request (idle) or serves one; an idle
    /// connection may be closed to make room for waiting ones (Options::closeIdleAfterWaiting).
    void setIdle(bool idle);
    /// stopAsync() was called: a protocol that reports its idle waits ends instead of waiting.
    bool stopRequested() const { return m_stopRequested.load(); }

private:
    friend class Server;
    /// Clears the idle mark: true when it was set (the caller then closes the connection).
    bool takeIdle();
    /// Cancels the socket at once (an idle connection closed to make room).
    void cancel();

    std::atomic<int64_t> m_idleSince{0}; // steady-clock ticks; 0 while busy
    std::atomic<bool> m_reportsIdle{false};
    std::atomic<bool> m_stopRequested{false};

    /// The whole protocol dialogue on m_socket; returns when it ends, throws on failure.
    virtual void onExecuteProtocol() = 0;
};

} // namespace Vorn::Net::TcpServer
