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
    // Set before the idle mark is read, and the protocol sets that mark before it reads this
    // flag: either the protocol sees the request at its next wait, or its wait is cancelled here.
    m_stopRequested = true;
    if (!m_reportsIdle.load() || m_idleSince.load() != 0) {
        cancel();
    }
}

void Connection::setIdle(bool idle)
{
    m_reportsIdle = true;
    // Never 0 while idle: 0 means busy.
    m_idleSince = idle ? std::max<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1) : 0;
}

std::optional<std::chrono::steady_clock::time_point> Connection::idleSince() const
{
    const int64_t ticks = m_idleSince;
    if (ticks == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void Connection::cancel()
{
    m_socket->cancel();
}

bool Connection::takeIdle()
{
    return m_idleSince.exchange(0) != 0;
}

} // namespace Vorn::Net::TcpServer
