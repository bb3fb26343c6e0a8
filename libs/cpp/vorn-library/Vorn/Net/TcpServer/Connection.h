#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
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
    /// threads, possibly under the server's lock: it must not block. A protocol that serves a
    /// request (setServing) is left to send the answer, and ends once it checks stopRequested().
    /// A connection still waiting for a worker is only marked: when its run begins, it gets
    /// onStoppedBeforeStart instead of its protocol.
    virtual void stopAsync();
    /// When the connection was accepted (its construction): deadlines of the first request count
    /// from here, not from when a worker took the connection.
    std::chrono::steady_clock::time_point accepted() const { return m_accepted; }
    /// How the protocol waits on its client, if it does.
    struct Awaiting {
        /// When the protocol last made progress (finished a step for the client).
        std::chrono::steady_clock::time_point since;
        /// For the client to take a reply (else for a request or the rest of one); also set by
        /// setIdle, whose protocols mark a wait and its progress as one: either way the connection is
        /// taken only once it has gone without progress for the whole grace.
        bool sending = false;
        /// Marked by setIdle before the client asked for anything: the client has made no progress
        /// since its accept, only been greeted.
        bool fresh = false;
    };
    /// Empty while the protocol works on a step.
    std::optional<Awaiting> awaiting() const;

protected:
    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options);

    std::shared_ptr<Vorn::Log::LogString> m_connectionLog;
    std::unique_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    SecurityLevel m_security;
    std::chrono::milliseconds m_timeout;
    std::chrono::steady_clock::time_point m_accepted = std::chrono::steady_clock::now();

    /// The protocol finished a step for the client (answered a command, moved a block): the
    /// time a connection waiting on its client has held its worker without progress counts from here.
    void noteProgress();
    /// Before a blocking call that waits on the client (`sending`: for it to take a reply): from here
    /// the server may take the connection to make room for waiting ones (Options::closeIdleAfterWaiting).
    /// False when it was taken already.
    [[nodiscard]] bool awaitClient(bool sending);
    /// After that call: false when the server took the connection meanwhile. Taking and resuming
    /// exclude each other: a taken connection must end without acting on what the call brought (the
    /// client is told nothing was done by the close), a resumed one is never taken until it waits again.
    [[nodiscard]] bool resumeFromClient();
    /// awaitClient, `call`, resumeFromClient; a connection taken meanwhile ends as cancelled.
    template <class Call> auto whileAwaitingClient(bool sending, const Call& call)
    {
        throwIfTaken(awaitClient(sending));
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            throwIfTaken(resumeFromClient());
        } else {
            auto result = call();
            throwIfTaken(resumeFromClient());
            return result;
        }
    }
    /// For protocols that report the other way: whether they wait for their peer (idle: for a next
    /// request, or on a send or transfer that is not moving) or work on a request themselves. Each
    /// call with true marks progress: the idle time counts from it. False once the connection has
    /// been taken: the caller must then not start the work (its socket is cancelled already).
    bool setIdle(bool idle);
    /// The protocol serves a request (true) or is done with it (false): a stop that comes meanwhile
    /// lets it send the answer, and the protocol checks stopRequested() when it is done.
    void setServing(bool serving) { m_serving = serving; }
    /// stopAsync() was called.
    bool stopRequested() const { return m_stopRequested.load(); }
    /// Reports bytes a transfer moved while the protocol waits on its peer: once they add up to a
    /// few hundred, that is progress (setIdle(true)). A slow transfer that keeps moving is never
    /// taken; a client trickling a byte now and then still counts as idle.
    void transferred(size_t bytes);

private:
    friend class Server;
    /// Takes a connection still waiting on its client as `seen`: true when it did (the caller then
    /// closes it); false when it went on meanwhile.
    bool takeIdle(const Awaiting& seen);
    static int64_t encode(int64_t progressAt, bool sending, bool fresh = false)
    {
        return (progressAt << 2) | (fresh ? 2 : 0) | (sending ? 1 : 0);
    }
    static void throwIfTaken(bool resumed);
    /// Whether the client of a connection whose protocol has not started has sent what it must send
    /// first (its request, a TLS hello): its progress, as far as it shows before a worker reads.
    /// Never blocks.
    bool sentOpening();

    static constexpr int64_t kTaken = -1;
    // While waiting on the client: the steady-clock ticks of the last progress, shifted left by two,
    // with the low bit set while sending and the next one while fresh. 0 while working, kTaken once
    // the server took it (for good).
    std::atomic<int64_t> m_awaiting{0};
    int64_t m_progressAt = 1; // steady-clock ticks; the protocol's thread only
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_started{false}; // its run has begun: a stop cancels its socket from then on
    size_t m_sinceProgress = 0;         // bytes transferred since the last progress (the protocol's thread only)
    bool m_clientAsked = false;         // setIdle(false) has been called once (the protocol's thread only)

    /// The whole protocol dialogue on m_socket; returns when it ends, throws on failure.
    virtual void onExecuteProtocol() = 0;
    /// Instead of the protocol, for a client whose connection waited for a worker until the server
    /// stopped: a protocol that can say so tells it that it was not served, in a few seconds at
    /// most (the socket's time-out is short by then), rather than closing on it in silence.
    virtual void onStoppedBeforeStart() {}
    /// Whether the client speaks first. A protocol that greets (FTP, SMTP) says no: a client of it
    /// that sends before its greeting has made no progress (with TLS from the first byte, it does).
    virtual bool clientSpeaksFirst() const { return true; }
};

} // namespace Vorn::Net::TcpServer
