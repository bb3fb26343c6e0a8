/*
 * Builds an FTP server on the generic TCP server: the base accepts sockets and calls
 * onCreateConnection, which wraps each one in a ControlConnection that carries this server's FTP
 * options and clock.
 */
#include <Vorn/Net/Ftp/ControlConnection.h>
#include <Vorn/Net/Ftp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/TimeSource.h>

namespace Vorn::Net::Ftp {

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
               const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options,
               std::shared_ptr<Vorn::TimeSource> time)
    : Vorn::Net::TcpServer::Server(std::move(log), std::move(taskManager), tcpOptions), m_ftpOptions(options),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

Server::~Server() = default;

std::unique_ptr<Vorn::Net::TcpServer::Connection>
Server::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    // Every connection gets the same TLS context, TCP options, FTP options and clock.
    return std::make_unique<ControlConnection>(std::move(socket), m_tlsContext, m_options, m_ftpOptions, m_time);
}

} // namespace Vorn::Net::Ftp
