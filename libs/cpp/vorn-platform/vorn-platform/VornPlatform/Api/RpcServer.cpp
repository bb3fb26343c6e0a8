#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/LineBudget.h>
#include <VornPlatform/Api/PeerProcess.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Api/RpcServer.h>

#include <malloc.h>
#include <mutex>

namespace VornPlatform::Api {

RpcServer::RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                     std::shared_ptr<Plugins::Manager> manager, const Options& options, std::size_t lineBudget,
                     std::shared_ptr<Vorn::TimeSource> time)
    : RpcServer(std::move(log), std::move(tasks), std::move(manager), options,
                std::make_shared<LineBudget>(lineBudget, time), std::move(time))
{
}

RpcServer::RpcServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                     std::shared_ptr<Plugins::Manager> manager, const Options& options,
                     std::shared_ptr<LineBudget> budget, std::shared_ptr<Vorn::TimeSource> time,
                     std::shared_ptr<ReplyBudget> replies)
    : Vorn::Net::TcpServer::Server(log, std::move(tasks), options), m_apiOptions(options), m_callLog(std::move(log)),
      m_manager(std::move(manager)), m_lineBudget(std::move(budget)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_replyBudget(replies ? std::move(replies) : std::make_shared<ReplyBudget>(defaultReplyBudget, m_time))
{
    // Request lines reach megabytes. With malloc's sliding threshold, buffers of that size come
    // from the arenas after the first one is freed, and stay with the process after a spike
    // (malloc_trim does not get them back); at a fixed threshold they are mapped on their own and
    // return to the system when freed.
    static std::once_flag fixThreshold;
    std::call_once(fixThreshold, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeAllocationBytes)); });
}

RpcServer::~RpcServer() = default;

bool RpcServer::isReservedPeer(Vorn::Net::Socket::ActiveSocket& socket)
{
    if (!m_apiOptions.hostWorkerProcesses) {
        return false;
    }
    const std::vector<pid_t> workers = m_apiOptions.hostWorkerProcesses();
    return !workers.empty() && loopbackWorkerPeer(socket, workers).has_value();
}

std::unique_ptr<Vorn::Net::TcpServer::Connection>
RpcServer::onCreateConnection(std::unique_ptr<Vorn::Net::Socket::ActiveSocket> socket)
{
    return std::make_unique<Connection>(m_manager, std::move(socket), m_tlsContext, m_apiOptions, m_lineBudget,
                                        m_replyBudget, m_time, m_callLog);
}

} // namespace VornPlatform::Api
