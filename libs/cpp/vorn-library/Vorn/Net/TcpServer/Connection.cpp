#include <Vorn/Net/TcpServer/Connection.h>

#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

#include <algorithm>

namespace Vorn::Net::TcpServer {

Connection::Connection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket,
                       std::shared_ptr<Vorn::Net::Socket::TlsContext> tlsContext, const Options& options)
    : m_connectionLog(std::make_shared<Vorn::Log::LogString>()), m_socket(std::move(socket)),
      m_tlsContext(std::move(tlsContext)), m_security(options.security), m_timeout(options.timeout)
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
    if (m_security == SecurityLevel::SslTls) {
        m_socket->startTls(m_tlsContext, std::nullopt);
    }
    m_connectionLog->trace(format("TCP connection started | ipAddress=%s | security=%s",
                                  m_socket->remoteIp().toString().c_str(), toString(m_security).c_str()));
    onExecuteProtocol();
    m_socket->shutdown();
}

void Connection::stopAsync()
{
    m_socket->cancel();
}

bool Connection::setIdle(bool idle)
{
    // Never 0 while idle: 0 means busy. A connection taken stays taken.
    const int64_t mark = idle ? std::max<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1) : 0;
    int64_t current = m_idleSince.load();
    while (current != kTaken) {
        if (m_idleSince.compare_exchange_weak(current, mark)) {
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

std::optional<std::chrono::steady_clock::time_point> Connection::idleSince() const
{
    const int64_t ticks = m_idleSince;
    if (ticks <= 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

bool Connection::takeIdle()
{
    int64_t current = m_idleSince.load();
    while (current > 0) {
        if (m_idleSince.compare_exchange_weak(current, kTaken)) {
            return true;
        }
    }
    return false;
}

} // namespace Vorn::Net::TcpServer
