#pragma once

#include <Vorn/Net/TcpServer/Server.h>
#include <VornPlatform/Api/Options.h>

#include <cstddef>
#include <memory>

namespace Vorn {
class TimeSource;
}
namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform::Api {

class LineBudget;

/// The line-based RPC server through which local programs (the PHP workers above all) call any
/// service of the bus: one request line in, one JSON line out. Each client is one task on the
/// connection queue, so the queue's workers bound the clients served at a time.
class RpcServer : public Vorn::Net::TcpServer::Server {
public:
    /// Requests of outside clients held at a time, in bytes, with what their calls cost besides
    /// (Connection::callCostFactor): a line of the longest kind and its call at a time. The host's
    /// own workers may hold as much again (LineBudget).
    static constexpr std::size_t defaultLineBudget = 64 * 1024 * 1024;
    /// Allocations from this size up are mapped on their own, so they return to the system when
    /// freed (the process's malloc threshold is fixed here when the first server is made).
    static constexpr std::size_t largeAllocationBytes = 1024 * 1024;

    /// `time` bounds the drain of a refused connection, and judges the progress of lines in the
    /// budget (the system's clock unless given).
    RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
              std::shared_ptr<Plugins::Manager> manager, const Options& options,
              std::size_t lineBudget = defaultLineBudget, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    /// The same on a budget it shares (with the debug HTTP API).
    RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
              std::shared_ptr<Plugins::Manager> manager, const Options& options, std::shared_ptr<LineBudget> budget,
              std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~RpcServer() override;

private:
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;

    Options m_apiOptions;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<LineBudget> m_lineBudget;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace VornPlatform::Api
