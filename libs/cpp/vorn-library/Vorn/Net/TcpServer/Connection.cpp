#include <Vorn/Net/TcpServer/Connection.h>

#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>

#include <algorithm>

namespace Vorn::Net::TcpServer {

namespace {

/// How long a client that waited for a worker until the stop has to take the answer that says so.
constexpr std::chrono::seconds kAnswerAtStopTime{2};

int64_t steadyTicksNow()
{
    // Never 0 nor negative: those mean working and taken.
    return std::max<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1);
}

} // namespace

Connection::Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options)
    : m_connectionLog(std::make_shared<Vorn::Log::LogString>()), m_socket(std::move(socket)),
      m_tlsContext(std::move(tlsContext)), m_security(options.security), m_timeout(options.timeout),
      m_progressAt(steadyTicksNow())
{
    m_connectionLog->setMaxSize(options.maxConnectionLogSize);
}

Connection::~Connection() = default;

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
    if (m_started.load() && !m_serving.load()) {
        m_socket->cancel();
    }
}

void Connection::noteProgress()
{
    m_progressAt = steadyTicksNow();
}

bool Connection::setIdle(bool idle)
{
    if (idle) {
        noteProgress();
    }
    // A connection taken stays taken.
    // Marked as a send: the protocol cannot tell a client between two commands, or a transfer
    // still moving, from a stalled one except by the time since its last progress.
    const int64_t mark = idle ? encode(m_progressAt, true, !m_clientAsked) : 0;
    int64_t current = m_awaiting.load();
    while (current != kTaken) {
        if (m_awaiting.compare_exchange_weak(current, mark)) {
            m_clientAsked = m_clientAsked || !idle;
            return true;
        }
    }
    return false;
}

void Connection::transferred(size_t bytes)
{
    // Small enough that a transfer of a few hundred bytes a second keeps its worker, big enough
    // that a byte a second does not.
    constexpr size_t kProgressBytes = 512;
    m_sinceProgress += bytes;
    if (m_sinceProgress >= kProgressBytes) {
        m_sinceProgress = 0;
        setIdle(true);
    }
}

bool Connection::awaitClient(bool sending)
{
    int64_t working = 0;
    return m_awaiting.compare_exchange_strong(working, encode(m_progressAt, sending));
}

bool Connection::resumeFromClient()
{
    int64_t current = m_awaiting.load();
    while (current != kTaken) {
        if (m_awaiting.compare_exchange_weak(current, 0)) {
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

std::optional<Connection::Awaiting> Connection::awaiting() const
{
    const int64_t state = m_awaiting;
    if (state <= 0) {
        return std::nullopt;
    }
    return Awaiting{std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(state >> 2)),
                    (state & 1) != 0, (state & 2) != 0};
}

bool Connection::sentOpening()
{
    if (!clientSpeaksFirst() && m_security != SecurityLevel::SslTls) {
        return false;
    }
    try {
        return m_socket->bytesAvailable();
    } catch (const std::exception&) {
        return false; // a socket that cannot tell is one to close first
    }
}

bool Connection::takeIdle(const Awaiting& seen)
{
    int64_t expected = encode(seen.since.time_since_epoch().count(), seen.sending, seen.fresh);
    return m_awaiting.compare_exchange_strong(expected, kTaken);
}

} // namespace Vorn::Net::TcpServer
