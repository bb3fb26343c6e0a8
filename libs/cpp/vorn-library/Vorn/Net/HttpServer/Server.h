#pragma once

#include <Vorn/Net/HttpServer/Options.h>
#include <Vorn/Net/TcpServer/Server.h>

namespace Vorn::Net::HttpServer {

/// The HTTP/1.x server: a TCP server whose connections run a keep-alive request loop over the
/// handler chain HandlerProtocol -> the user's handler -> HandlerNotFound. Its owner stops it
/// before releasing it, since connections use its options.
class VORN_API Server : public Vorn::Net::TcpServer::Server {
public:
    Server(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks, const Options& options);
    ~Server() override;

private:
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;

    Options m_httpOptions; // `handler` is the server's chain
    std::shared_ptr<Vorn::Log::ILog> m_serverLog;
};

} // namespace Vorn::Net::HttpServer
