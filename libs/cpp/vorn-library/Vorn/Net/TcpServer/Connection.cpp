#include <Vorn/Net/TcpServer/Connection.h>

#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/TcpServer/WaitingRules.h>
#include <Vorn/TimeSource.h>

#include <algorithm>
#include <thread>

namespace Vorn::Net::TcpServer {

namespace {

using Ticks = std::chrono::steady_clock::duration;

std::chrono::steady_clock::time_point pointOf(int64_t ticks)
{
    return std::chrono::steady_clock::time_point(Ticks(ticks));
}

} // namespace

Connection::Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options)
    : m_connectionLog(std::make_shared<Vorn::Log::LogString>()), m_socket(std::move(socket)),
      m_tlsContext(std::move(tlsContext)), m_security(options.security), m_timeout(options.timeout),
      m_timeSource(options.time ? options.time : Vorn::TimeSource::real())
{
    m_progressAt = ticksNow();
    m_accepted = pointOf(m_progressAt);
    m_opening.at = m_accepted;
    m_connectionLog->setMaxSize(options.maxConnectionLogSize);
}

Connection::~Connection() = default;

int64_t Connection::ticksNow() const
{
    return std::max<int64_t>(m_timeSource->steadyTime().time_since_epoch().count(), 1);
}

std::shared_ptr<Vorn::Log::LogString> Connection::connectionLog()
{
    return m_connectionLog;
}

void Connection::start()
{
    struct CloseOnExit {
        Connection& connection;
        ~CloseOnExit()
        {
            connection.m_connectionLog->trace("TCP connection closed");
            try {
                connection.m_socket->close();
            } catch (const std::exception&) {
                // the connection is over either way
            }
        }
    } closeOnExit{*this};

    if (m_answeredAtStop.load()) {
        return; // told at the stop already
    }
    m_socket->setTimeout(m_timeout);
    // Marked as serving before it counts as started: a stop that came while it waited for a worker
    // (seen below) leaves the socket to the answer; one that comes later finds it started and not
    // serving, and cancels it.
    m_serving = true;
    m_started = true;
    const bool stoppedBeforeStart = stopRequested();
    if (!stoppedBeforeStart) {
        m_serving = false;
    } else {
        m_socket->setTimeout(kAnswerAtStopTime);
    }
    if (m_security == SecurityLevel::SslTls) {
        m_socket->startTls(m_tlsContext, std::nullopt);
    }
    m_connectionLog->trace(format("TCP connection started | ipAddress=%s | security=%s",
                                  m_socket->remoteIp().toString().c_str(), toString(m_security).c_str()));
    if (stoppedBeforeStart) {
        onStoppedBeforeStart();
    } else {
        if (greetedOnAccept() && sentBeforeServed() > 0) {
            // Its client answered the greeting while it waited for a worker: that is progress, or the
            // wait would count against it and room be made of it before its command is read.
            noteProgress();
        }
        onExecuteProtocol();
    }
    m_socket->shutdown();
}

void Connection::stopAsync()
{
    // Set before the serving mark is read, and the protocol clears that mark before it reads
    // this flag: either the protocol sees the request once its answer is out, or it is cancelled here.
    // Read in the order start() writes them: one found started and not serving will not see this stop.
    m_stopRequested = true;
    // One taken to make room waits on a client that does not take its answer (a send that blocked
    // the whole grace): serving or not, there is nothing left for it to deliver.
    // Nor one whose reply's send waits on a client that let it wait its patience: a stop is not held
    // by a client that does not read.
    const std::optional<Awaiting> waiting = awaiting();
    if (m_started.load() && (!m_serving.load() || m_awaiting.load() == kTaken || (waiting && waiting->sending))) {
        m_socket->cancel();
    }
}

void Connection::noteProgress()
{
    m_progressAt = ticksNow();
}

bool Connection::setIdle(bool idle)
{
    if (idle) {
        noteProgress();
    }
    return markIdle(idle);
}

bool Connection::markIdle(bool idle)
{
    // A connection taken stays taken.
    // Marked as a send: the protocol cannot tell a client between two commands, or a transfer
    // still moving, from a stalled one except by the time since its last progress.
    const int64_t mark = idle ? encode(m_progressAt, true, !m_clientAsked) : 0;
    int64_t current = m_awaiting.load();
    while (current != kTaken) {
        if (current == kTaking) {
            std::this_thread::yield();
            current = m_awaiting.load();
        } else if (m_awaiting.compare_exchange_weak(current, mark)) {
            m_clientAsked = m_clientAsked || !idle;
            return true;
        }
    }
    return false;
}

void Connection::transferred(size_t bytes)
{
    if (countTransferred(bytes)) {
        setIdle(true);
    }
}

bool Connection::countTransferred(size_t bytes)
{
    m_sinceProgress += bytes;
    if (m_sinceProgress < kProgressBytes) {
        return false;
    }
    m_sinceProgress = 0;
    return true;
}

bool Connection::tlsInputBuffered()
{
    return m_socket->tlsBytesBuffered();
}

int Connection::sendPatiently(const std::function<int()>& sendSome)
{
    // Once the server stops, what a reply still sends gets what a stop gives the answers it sends
    // (kAnswerAtStopTime), counted from its first send since: a slow reader, or one that only seems
    // to read, does not hold the stop until its limit, and a call that ends late in the stop still
    // has its answer sent.
    if (m_stopRequested.load()) {
        const int64_t now = ticksNow();
        if (m_sendingSinceStop == 0) {
            m_sendingSinceStop = now;
        } else if (!WaitingRules::answerAtStopAllowed(pointOf(m_sendingSinceStop), pointOf(now))) {
            throw Vorn::Net::Socket::BlockingOperationCanceledException("the server is stopping");
        }
    }
    const std::chrono::milliseconds limit = m_socket->timeout();
    struct RestoreTimeout {
        Vorn::Net::Socket::ActiveSocket& socket;
        std::chrono::milliseconds timeout;
        ~RestoreTimeout() { socket.setTimeout(timeout); }
    } restore{*m_socket, limit};
    const std::chrono::milliseconds patience = WaitingRules::sendPatience(limit);
    m_socket->setTimeout(patience);
    try {
        const int sent = sendSome();
        creditSent(sent, false);
        return sent;
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        if (limit.count() > 0 && limit <= patience) {
            throw;
        }
    }
    // A plain socket whose send timed out sent nothing and stays usable.
    m_socket->setTimeout(limit.count() > 0 ? limit - patience : limit);
    // Seen shut now, a window that lets bytes through later was opened by the client's reading. Not
    // the time the send waited: on a busy machine a client that never reads can keep a send waiting
    // while the window it offered at first still grows.
    const bool peerShut = m_socket->peerWindowShut();
    m_sendingCredited = true;
    const int sent = whileAwaitingClient(true, sendSome);
    m_sendingCredited = false;
    creditSent(sent, peerShut);
    return sent;
}

void Connection::creditSent(int bytes, bool clientMadeRoom)
{
    // A reader's receive window opens a large step at a time (128 KiB on loopback), so between two
    // steps the sends of a slow reader move nothing for as long as it takes to read one. Bytes it
    // took count as progress for the time a slow reader needs to read them: its send is taken only
    // once it stalls longer. Only once bytes got through a window seen shut (the client made room,
    // so it reads): one that never reads leaves its window shut, and is taken as before.
    if (bytes <= 0) {
        return;
    }
    if (countTransferred(static_cast<size_t>(bytes))) {
        noteProgress();
    }
    m_clientReads = m_clientReads || clientMadeRoom;
    if (!m_clientReads) {
        return;
    }
    m_sendCreditUntil = WaitingRules::readerCreditUntil(pointOf(m_sendCreditUntil), pointOf(ticksNow()), bytes)
                            .time_since_epoch()
                            .count();
}

bool Connection::awaitClient(bool sending)
{
    int64_t working = 0;
    // A reply's send waits on its client from the later of its progress and the credit for what it
    // took last (creditSent); a client that took its reply and went idle is judged by its progress.
    const int64_t since = m_sendingCredited ? std::max(m_progressAt, m_sendCreditUntil) : m_progressAt;
    return m_awaiting.compare_exchange_strong(working, encode(since, sending));
}

bool Connection::resumeFromClient()
{
    int64_t current = m_awaiting.load();
    while (current != kTaken) {
        if (current == kTaking) {
            std::this_thread::yield(); // for a system call's time at most
            current = m_awaiting.load();
        } else if (m_awaiting.compare_exchange_weak(current, 0)) {
            return true;
        }
    }
    return false;
}

void Connection::throwIfTaken(bool resumed)
{
    if (!resumed) {
        throw Vorn::Net::Socket::BlockingOperationCanceledException("closed to make room for waiting clients");
    }
}

void Connection::throwIfStopping()
{
    if (m_stopRequested.load()) {
        // Taken or not, the connection ends here: the stop is what the caller is told.
        static_cast<void>(resumeFromClient());
        throw Vorn::Net::Socket::BlockingOperationCanceledException("the server is stopping");
    }
}

std::optional<Connection::Awaiting> Connection::awaiting() const
{
    const int64_t state = m_awaiting;
    if (state <= 0) {
        return std::nullopt;
    }
    return Awaiting{pointOf(state >> 2), (state & 1) != 0, (state & 2) != 0};
}

std::optional<std::chrono::steady_clock::time_point> Connection::waitingToSendSince() const
{
    const auto waiting = awaiting();
    if (!waiting || !waiting->sending) {
        return std::nullopt;
    }
    return waiting->since;
}

void Connection::greetOnAccept()
{
    const std::string text = greeting();
    m_greets = !text.empty();
    if (!m_greets || m_security == SecurityLevel::SslTls) {
        return;
    }
    const int sent = m_socket->sendWithoutWaiting(text.data(), static_cast<int>(text.size()));
    if (sent == 0) {
        return; // no room: the protocol greets once a worker runs it
    }
    if (sent != static_cast<int>(text.size())) {
        // Never on a fresh connection; the rest would follow behind whatever the client answered.
        throw Vorn::Net::Socket::SocketException(
            format("Greeting was taken only in part | sent=%d | length=%d", sent, static_cast<int>(text.size())));
    }
    m_greetedAt = ticksNow();
    m_progressAt = m_greetedAt;
    std::string logged = text;
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) {
        logged.pop_back();
    }
    m_connectionLog->debug(logged);
}

int Connection::sentBeforeServed()
{
    if (!canShowOpening()) {
        return 0;
    }
    try {
        return m_socket->unreadBytes();
    } catch (const std::exception&) {
        return 0; // a socket that cannot tell is one to close first
    }
}

bool Connection::clientHungUp()
{
    try {
        return m_socket->peerHungUp();
    } catch (const std::exception&) {
        return true;
    }
}

int Connection::requestsSentBeforeServed(int bytes)
{
    if (bytes <= 0 || m_security == SecurityLevel::SslTls) {
        return -1; // a TLS client's requests are not readable before the handshake
    }
    if (bytes != m_countedBytes) {
        std::string sent(static_cast<std::size_t>(bytes), '\0');
        try {
            sent.resize(static_cast<std::size_t>(m_socket->peekUnread(sent.data(), bytes)));
            m_countedRequests = requestsIn(sent);
        } catch (const std::exception&) {
            m_countedRequests = -1; // a socket that cannot tell is judged by its bytes alone
        }
        m_countedBytes = bytes;
    }
    return m_countedRequests;
}

bool Connection::answerStopWithoutWorker()
{
    if (stopAnswer().empty() || m_security == SecurityLevel::SslTls || (m_greets && !greetedOnAccept())) {
        return false;
    }
    try {
        // What the client sent is taken in first: a close on unread bytes resets the connection,
        // and the reset can lose the answer on its way. Only what waits now: a client that keeps
        // sending would hold the stop (and every worker waiting to run a connection) for as long as
        // it sends; one still sending is left to its turn, whose wait for it is bounded.
        std::vector<unsigned char> taken;
        std::string sent; // its first bytes, for the answer to name what they asked
        for (int unread = m_socket->unreadBytes(); unread > 0;) {
            taken.clear();
            const int count = m_socket->receiveBlocking(taken);
            if (count == 0) {
                break;
            }
            const std::size_t kept = std::min(static_cast<std::size_t>(count), stopAnswerSentBytes - sent.size());
            sent.append(reinterpret_cast<const char*>(taken.data()), kept);
            unread -= count;
        }
        if (m_socket->unreadBytes() > 0) {
            m_sentBeforeStop = std::move(sent);
            return false;
        }
        const std::string text = stopAnswerFor(sent);
        if (m_socket->sendWithoutWaiting(text.data(), static_cast<int>(text.size())) == 0) {
            return false; // no room: its turn tells it
        }
        m_socket->shutdown();
    } catch (const std::exception&) {
        // The client is gone: nobody left to tell.
    }
    m_answeredAtStop = true;
    return true;
}

std::optional<std::chrono::steady_clock::time_point>
Connection::partialOpeningSince(int bytes, std::chrono::steady_clock::time_point now)
{
    if (bytes <= 0 || bytes > kPartialOpeningBytes) {
        return std::nullopt; // nothing, or a large request on its way: no need to count its requests
    }
    return WaitingRules::openingProgress(m_opening, bytes, requestsSentBeforeServed(bytes), now);
}

void Connection::probeWaiting(std::chrono::steady_clock::time_point now, WaitingRules::Waiting& seen)
{
    Vorn::MutexLock lock(m_probeMutex);
    seen.accepted = accepted();
    seen.canShowOpening = canShowOpening();
    // Where the server greets first but could not on accept, nothing sent before the greeting
    // is progress (sentBeforeServed answers 0 then).
    seen.sentBytes = sentBeforeServed();
    seen.partialSince = partialOpeningSince(seen.sentBytes, now);
    if (seen.sentBytes > 0 && seen.sentBytes <= kLightRequestBytes) {
        seen.requests = requestsSentBeforeServed(seen.sentBytes);
    }
    // Looked at only for one that sent a whole request: whether its turn would answer nobody.
    if (seen.sentBytes > 0 && !seen.partialSince) {
        seen.hungUp = clientHungUp();
    }
}

bool Connection::takeIdle(const Awaiting& seen)
{
    const int64_t mark = encode(seen.since.time_since_epoch().count(), seen.sending, seen.fresh);
    int64_t expected = mark;
    if (!m_awaiting.compare_exchange_strong(expected, kTaking)) {
        return false;
    }
    // A connection back in its receive whose client has sent its next request already waits for
    // its worker, not for its client: closing it would drop a request the client takes for sent.
    // Looked at while the protocol cannot go on (it waits for the look to end), so bytes that come
    // later find the connection taken, and the protocol never acts on them.
    const bool queued = !seen.sending && m_socket->peerBytesQueued();
    m_awaiting.store(queued ? mark : kTaken);
    return !queued;
}

} // namespace Vorn::Net::TcpServer
