#include <Vorn/Net/Ftp/ControlConnection.h>
#include <Vorn/Net/Ftp/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

namespace Vorn::Net::Ftp {

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> taskManager,
               const Vorn::Net::TcpServer::Options& tcpOptions, const Options& options)
    : Vorn::Net::TcpServer::Server(std::move(log), std::move(taskManager), tcpOptions), m_ftpOptions(options)
{
}

Server::~Server() = default;

std::unique_ptr<Vorn::Net::TcpServer::Connection>
Server::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    return std::make_unique<ControlConnection>(std::move(socket), m_tlsContext, m_options, m_ftpOptions);
}

} // namespace Vorn::Net::Ftp
