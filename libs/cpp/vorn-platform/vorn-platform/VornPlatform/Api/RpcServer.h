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
class ReplyBudget;

/// The line-based RPC server through which local programs (the PHP workers above all) call any
/// service of the bus: one request line in, one JSON line out. Each client is one task on the
/// connection queue, so the queue's workers bound the clients served at a time.
class RpcServer : public Vorn::Net::TcpServer::Server {
public:
    /// Requests of outside clients held at a time, in bytes, with what their calls cost besides
    /// (Connection::callCostFactor): a line of the longest kind and its call at a time. The host's
    /// own workers may hold as much again (LineBudget).
    static constexpr std::size_t defaultLineBudget = 64 * 1024 * 1024;
    /// Replies outside clients hold at a time, in bytes, from the moment each is made until its last
    /// byte is written; one client half of it, the host's own workers as much again (ReplyBudget).
    /// One client's part takes a read of the whole data store at its bound (128 MiB of keys and
    /// values) with room to spare for the escapes its JSON text may need.
    static constexpr std::size_t defaultReplyBudget = std::size_t(512) * 1024 * 1024;
    /// Allocations from this size up are mapped on their own, so they return to the system when
    /// freed (the process's malloc threshold is fixed here when the first server is made).
    static constexpr std::size_t largeAllocationBytes = 1024 * 1024;

    /// `time` bounds the drain of a refused connection, and judges the progress of lines in the
    /// budget (the system's clock unless given).
    RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
              std::shared_ptr<Plugins::Manager> manager, const Options& options,
              std::size_t lineBudget = defaultLineBudget, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    /// The same on budgets it shares (with the debug HTTP API); without a reply budget it has one
    /// of its own of the default size.
    RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
              std::shared_ptr<Plugins::Manager> manager, const Options& options, std::shared_ptr<LineBudget> budget,
              std::shared_ptr<Vorn::TimeSource> time = nullptr, std::shared_ptr<ReplyBudget> replies = nullptr);
    ~RpcServer() override;

private:
    /// Whether one of the host's own workers (Options::hostWorkerProcesses) holds the client's
    /// socket, as the kernel tells; asking nothing while none serves a request.
    bool isReservedPeer(Vorn::Net::Socket::ActiveSocket& socket) override;
    std::unique_ptr<Vorn::Net::TcpServer::Connection>
    onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket) override;

    Options m_apiOptions;
    std::shared_ptr<Vorn::Log::ILog> m_callLog; ///< where its connections note calls given up for a client gone
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<LineBudget> m_lineBudget;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::shared_ptr<ReplyBudget> m_replyBudget;
};

} // namespace VornPlatform::Api
