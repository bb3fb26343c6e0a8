#include <Vorn/Log/LogString.h>
#include <Vorn/Net/HttpServer/Connection.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>
#include <Vorn/Net/HttpServer/HandlerNotFound.h>
#include <Vorn/Net/HttpServer/HandlerProtocol.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>

namespace Vorn::Net::HttpServer {

Server::Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
               const Options& options)
    : Vorn::Net::TcpServer::Server(log, std::move(tasks), options), m_httpOptions(options), m_serverLog(log)
{
    auto chain = std::make_shared<HandlerChain>();
    chain->add(std::make_shared<HandlerProtocol>()).add(options.handler).add(std::make_shared<HandlerNotFound>());
    m_httpOptions.handler = std::move(chain);
}

Server::~Server() = default;

std::unique_ptr<Vorn::Net::TcpServer::Connection>
Server::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    auto connection = std::make_unique<Connection>(std::move(socket), m_tlsContext, m_httpOptions);
    // A keep-alive connection may serve requests for hours: its log keeps only what the server's
    // log would show, instead of a line per request for the whole connection.
    if (m_serverLog) {
        connection->connectionLog()->setMinimalLevel(m_serverLog->minimalLevel());
    }
    return connection;
}

} // namespace Vorn::Net::HttpServer
