#pragma once

#include <VornPlatform/Api/Options.h>
#include <Vorn/Net/TcpServer/Server.h>

#include <memory>

namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform::Api {

/// The line-based RPC server through which local programs (the PHP workers above all) call any
/// service of the bus: one request line in, one JSON line out. Each client is one task on the
/// connection queue, so the queue's workers bound the clients served at a time.
class RpcServer : public Vorn::Net::TcpServer::Server {
public:
    RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
              std::shared_ptr<Plugins::Manager> manager, const Options& options);
    ~RpcServer() override;

private:
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;

    Options m_apiOptions;
    std::shared_ptr<Plugins::Manager> m_manager;
};

} // namespace VornPlatform::Api
