#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>
#include <Vorn/ThreadSafety.h>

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
        /// setIdle, whose protocols mark a wait and its progress as one. Either way the connection
        /// is taken only once it has gone without progress for the whole grace; one waiting for a
        /// request is not taken while its client's bytes wait unread.
        bool sending = false;
        /// Marked by setIdle before the client asked for anything: the client has made no progress
        /// since its accept, only been greeted.
        bool fresh = false;
    };
    /// Empty while the protocol works on a step.
    std::optional<Awaiting> awaiting() const;
    /// Since when the connection has waited for its client to take a reply; empty while it waits
    /// for nothing or for a request.
    std::optional<std::chrono::steady_clock::time_point> waitingToSendSince() const;

protected:
    /// The most of what a client sent that stopAnswerFor is shown.
    static constexpr std::size_t stopAnswerSentBytes = 64 * 1024;
    /// What answerStopWithoutWorker took in of what the client sent (up to stopAnswerSentBytes) when it
    /// left the connection to its turn: gone from the socket, it is no request of it any more.
    /// Read by onStoppedBeforeStart, which then runs after it.
    const std::string& sentBeforeStop() const { return m_sentBeforeStop; }

    Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
               std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options);

    std::shared_ptr<Vorn::Log::LogString> m_connectionLog;
    std::unique_ptr<Vorn::Net::Socket::ActiveSocket> m_socket;
    std::shared_ptr<Vorn::Net::Socket::TlsContext> m_tlsContext;
    SecurityLevel m_security;
    std::chrono::milliseconds m_timeout;
    std::chrono::steady_clock::time_point m_accepted; // on the server's time source (Options::time)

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
    /// awaitClient, `call`, resumeFromClient; a connection taken meanwhile ends as cancelled. A
    /// count of bytes the call returns is progress once it adds up as transferred() says: a transfer
    /// that keeps moving is never taken. A receive that TLS can answer from what it holds already
    /// does not wait on the client and is made as part of the step under way.
    template <class Call> auto whileAwaitingClient(bool sending, const Call& call)
    {
        if (!sending && tlsInputBuffered()) {
            return call();
        }
        throwIfTaken(awaitClient(sending));
        if (sending) {
            throwIfStopping();
        }
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            throwIfTaken(resumeFromClient());
        } else {
            auto result = call();
            throwIfTaken(resumeFromClient());
            if constexpr (std::is_integral_v<decltype(result)>) {
                if (result > 0 && countTransferred(static_cast<size_t>(result))) {
                    noteProgress();
                }
            }
            return result;
        }
    }
    /// Whether the greeting went out as the client was accepted: the protocol must not send it again,
    /// and starts at the client's first command.
    bool greetedOnAccept() const { return m_greetedAt != 0; }
    /// For a protocol that reports by setIdle and was greeted on accept: it waits for the first
    /// command, without progress since the greeting (not since a worker took the connection).
    void awaitFirstCommand() { markIdle(true); }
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
    /// One send of a reply; `sendSome` sends at least a byte within the socket's time-out and
    /// returns how many. While the client takes the bytes, the send is part of its request's step
    /// and the connection cannot be taken (it would lose the reply of a request that ran); once the
    /// client has let it wait a second, the connection waits on its client, and may be taken for
    /// waiting ones once without progress for their grace; bytes the client took count as progress
    /// for as long as a slow reader takes to read them (creditSent). A plain socket only: a TLS write cut short by
    /// its time-out cannot go on.
    int sendPatiently(const std::function<int()>& sendSome);
    /// Reports bytes a transfer moved while the protocol waits on its peer: once they add up to a
    /// few hundred, that is progress (setIdle(true)). A slow transfer that keeps moving is never
    /// taken; a client trickling a byte now and then still counts as idle.
    void transferred(size_t bytes);

private:
    friend class Server;
    /// Takes a connection still waiting on its client as `seen`: true when it did (the caller then
    /// closes it); false when it went on meanwhile, or waits for a request its client has sent
    /// already (the bytes wait unread). Called while another thread runs the connection.
    bool takeIdle(const Awaiting& seen);
    static int64_t encode(int64_t progressAt, bool sending, bool fresh = false)
    {
        return (progressAt << 2) | (fresh ? 2 : 0) | (sending ? 1 : 0);
    }
    static void throwIfTaken(bool resumed);
    /// The time source's steady ticks: never 0 nor negative, which mean working and taken.
    int64_t ticksNow() const;
    /// Once the server stops, a send that has to wait for its client ends (the client does not read
    /// fast enough to be waited for). Published as waiting first: a stop that came just before
    /// is seen here, one that comes later finds it waiting and cancels its socket.
    void throwIfStopping();
    /// Adds bytes a transfer moved: true once they reach a step of progress (and counts afresh).
    bool countTransferred(size_t bytes);
    /// A reply's send moved `bytes` (after waiting for the client to make room, if so): progress
    /// that lasts as long as a slow reader takes to read them.
    void creditSent(int bytes, bool clientMadeRoom);
    bool tlsInputBuffered();
    /// setIdle without marking progress.
    bool markIdle(bool idle);
    /// Called by the server as it accepts the client: sends the protocol's greeting at once where it
    /// can (plain text, and the socket takes the line whole, as a fresh one does). Never blocks;
    /// throws when the client is gone.
    void greetOnAccept();
    /// Whether what the client sent before a worker reads can show its progress: where the server
    /// greets first, only once the client has been greeted (nothing sent before is an answer).
    bool canShowOpening() const { return !m_greets || greetedOnAccept() || m_security == SecurityLevel::SslTls; }
    /// How much the client of a connection whose protocol has not started has sent: more than none
    /// when it sent what it must send first (its request, its first command, a TLS hello), its
    /// progress as far as it shows before a worker reads. 0 where it cannot show. Never blocks.
    int sentBeforeServed();
    /// Whether the client has ended its sending before a worker read anything (closed, most
    /// often). Never blocks.
    bool clientHungUp();
    /// How many requests the first `bytes` the client sent before a worker reads hold, as the
    /// protocol counts them (requestsIn); negative where it cannot tell. The count is kept while no
    /// more bytes came, so each connection's are read once as they grow.
    int requestsSentBeforeServed(int bytes) VORN_REQUIRES(m_probeMutex);
    /// At a stop, for a connection still waiting for a worker: tells its client it was not served
    /// (stopAnswer) at once, without a worker's turn, where the answer goes out whole without
    /// waiting. True when the connection is done (told, or its client gone): its run, if it comes,
    /// only closes it. Never blocks; the server holds the connection leased, so no worker takes it
    /// meanwhile.
    bool answerStopWithoutWorker();
    /// For a client waiting for a worker that sent part of its first request and not one whole
    /// (`bytes` of it, its sentBeforeServed; a few KiB at most, as a line or a head cut short): when
    /// what it sent last grew by a step of progress, its accept where it never did. Empty for any
    /// other client: silent, a whole request sent, a large one arriving, or a protocol that does not
    /// count its requests. Looked at as the server judges turns.
    std::optional<std::chrono::steady_clock::time_point> partialOpeningSince(int bytes,
                                                                             std::chrono::steady_clock::time_point now)
        VORN_REQUIRES(m_probeMutex);
    /// What the server's rules see of the client of a connection waiting for a worker, `now`: its
    /// accept, and what it sent (sentBeforeServed, partialOpeningSince, requestsSentBeforeServed,
    /// clientHungUp). A socket call or two, made outside the server's lock while the server keeps
    /// the connection listed and unrun; two threads that look at once take turns.
    void probeWaiting(std::chrono::steady_clock::time_point now, WaitingRules::Waiting& seen);

    static constexpr int64_t kTaken = -1;
    /// Held by takeIdle while it looks at the socket: the protocol's thread waits it out, so it
    /// either goes on untouched or finds the connection taken.
    static constexpr int64_t kTaking = -2;
    // While waiting on the client: the steady-clock ticks of the last progress, shifted left by two,
    // with the low bit set while sending and the next one while fresh. 0 while working, kTaken once
    // the server took it (for good), kTaking for the moment takeIdle looks.
    std::atomic<int64_t> m_awaiting{0};
    int64_t m_progressAt = 1; // steady-clock ticks; the protocol's thread only
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_started{false};        // its run has begun: a stop cancels its socket from then on
    std::atomic<bool> m_answeredAtStop{false}; // answerStopWithoutWorker told the client
    std::string m_sentBeforeStop;              // what it took in of the client's bytes and left to the turn
    size_t m_sinceProgress = 0;                // bytes transferred since the last progress (the protocol's thread only)
    int64_t m_sendCreditUntil = 0;             // steady-clock ticks (creditSent; the protocol's thread only)
    int64_t m_sendingSinceStop = 0; // steady-clock ticks of the first send after the stop (the protocol's thread only)
    bool m_sendingCredited = false; // sendPatiently waits on its client (the protocol's thread only)
    bool m_clientReads = false;     // bytes got through a window seen shut (the protocol's thread only)
    bool m_clientAsked = false;     // setIdle(false) has been called once (the protocol's thread only)
    bool m_greets = false;          // the protocol speaks first (known once the client was accepted)
    int64_t m_greetedAt = 0;        // steady-clock ticks of the greeting sent on accept; 0: the protocol greets
    Vorn::Mutex m_probeMutex;       // guards what the probes of a waiting client keep between two looks
    int m_countedBytes VORN_GUARDED_BY(m_probeMutex) = 0; // what requestsSentBeforeServed counted last
    int m_countedRequests VORN_GUARDED_BY(m_probeMutex) = 0;
    // What partialOpeningSince saw at its last step of progress.
    WaitingRules::OpeningSample m_opening VORN_GUARDED_BY(m_probeMutex);
    std::shared_ptr<Vorn::TimeSource> m_timeSource; // Options::time: progress stamps and the send limits

    /// The whole protocol dialogue on m_socket; returns when it ends, throws on failure.
    virtual void onExecuteProtocol() = 0;
    /// Instead of the protocol, for a client whose connection waited for a worker until the server
    /// stopped: a protocol that can say so tells it that it was not served, in a few seconds at
    /// most (the socket's time-out is short by then), rather than closing on it in silence.
    virtual void onStoppedBeforeStart() {}
    /// What onStoppedBeforeStart tells its client, where it is a fixed text the server can send
    /// from the stopping thread (see answerStopWithoutWorker); empty where it is not.
    virtual std::string stopAnswer() const { return {}; }
    /// What onStoppedBeforeStart tells its client, from the server's stopping thread, once it has taken
    /// in what the client sent (`sent`: its first bytes, up to stopAnswerSentBytes): the protocol may
    /// name what the client asked. stopAnswer() by default; asked only where that is not empty.
    virtual std::string stopAnswerFor(std::string_view sent) const
    {
        static_cast<void>(sent);
        return stopAnswer();
    }
    /// The greeting of a protocol that speaks first (FTP, SMTP, the RPC API), line end included;
    /// empty where the client speaks first. Unless TLS starts with the first byte, the server sends it
    /// as it accepts the client: a client waiting for a worker can then already send its first
    /// command, and so show that it is no silent one (greetedOnAccept).
    virtual std::string greeting() const { return {}; }
    /// How many requests `sent`, the start of what a client sent before a worker read any of it,
    /// holds as the protocol frames them: complete ones only. Negative where the protocol does not
    /// count them, so only their bytes tell a backlog (the server judges the turn of a client that piled up
    /// requests while it waited, and a backlog of small pipelined ones stays under the bytes of one
    /// large request).
    virtual int requestsIn(std::string_view sent) const
    {
        (void)sent;
        return -1;
    }
};

} // namespace Vorn::Net::TcpServer
