#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/Platform/Caller.h>

#include <chrono>
#include <memory>
#include <optional>

namespace Vorn {
class ServiceLocator;
class TimeSource;
} // namespace Vorn
namespace Vorn::Config {
class Node;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::ServiceDiscovery {
class IServiceRegistry;
}
namespace Vorn::Tasks {
class Manager;
}
namespace Vorn::Net::TcpServer {
class Server;
}
namespace VornPlatform::Api {
class HttpServer;
class LineBudget;
class ReplyBudget;
class RpcServer;
} // namespace VornPlatform::Api
namespace VornPlatform::Plugins {
class Manager;
}

namespace VornPlatform {

/// "API": opens the service bus to local programs. Adds the connection queues, starts the RPC
/// server on the port the service registry gives for "platform.rpcApi" and, when [server]
/// "httpEnabled" (or "pendra_debug"=1 without that key), the debug HTTP server on 8070 or the next
/// free port up to 8080, registered as "platform.debugHttpApi". Both accept loopback peers of the
/// host's own user (or root) only, unless [server] "rpcLocalhostOnly" / "httpLocalhostOnly" is
/// set to false, which is warned about. The stop is bounded: a server that does not stop in time
/// is logged as an Error and left behind.
/// Each server has workers of its own ([server] "maxConnections" each), so clients of one cannot
/// shut out the other; RPC clients idle longest are closed when connections wait for a worker.
class BootStepApi : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    static constexpr const char* connectionQueue = "platform/apiConnections";
    /// The RPC connections of the host's own PHP workers: as many workers as the pool has, none an
    /// outside client can take (docs/services.md).
    static constexpr const char* hostWorkerConnectionQueue = "platform/apiHostWorkerConnections";
    static constexpr const char* httpConnectionQueue = "platform/apiHttpConnections";
    /// How long a connection of either API waits for a worker before one that waits on its client
    /// (longest without progress) is closed for it.
    static constexpr std::chrono::milliseconds closeIdleAfterWaiting{500};
    static constexpr const char* rpcReference = "platform.rpcApi";
    static constexpr const char* httpReference = "platform.debugHttpApi";
    static constexpr int debugHttpPort = 8070;
    static constexpr int debugHttpLastPort = 8080;

    /// How long the stop waits for the servers' connections (both servers stop together), unless
    /// [server] "stopLimit" says otherwise.
    static constexpr std::chrono::milliseconds defaultStopLimit = std::chrono::seconds(10);

    /// `time` (the system's clocks when none) bounds the stop.
    explicit BootStepApi(Vorn::ServiceLocator& locator, std::chrono::milliseconds stopTimeout = defaultStopLimit,
                         std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~BootStepApi() override;
    void start() override;
    void stop() override;
    std::chrono::milliseconds stopLimit() const override;

    /// Whom a PHP worker calls for, from what the pool says it serves (ProcessPool::servedBy):
    /// nothing for a process that is no worker; the caller its request carries while it serves one,
    /// the host's process where that is who asked (the host's own work, a plug-in's own thread); nobody
    /// in particular (an API client, Caller::unknown()) while it serves none, and for a request that
    /// carries no caller (the pool's own: the greeting, the stop).
    static std::optional<Vorn::Platform::Caller>
    callerOfServed(const std::optional<Vorn::Async::ProcessPool::ProcessPool::Served>& served);

private:
    void addConnectionQueues(Vorn::Tasks::Manager& tasks, Vorn::Config::Node& server);
    /// "pendra_debug"=1 turns the debug HTTP server on when [server] "httpEnabled" is not set.
    static void applyDebugSwitch(Vorn::Config::Node& server);
    /// Binds on the port the registry gives (asking again when another program took it first).
    void startRpcServer(Vorn::Config::Node& server, Vorn::ServiceDiscovery::IServiceRegistry& registry,
                        const std::shared_ptr<Vorn::Tasks::Manager>& tasks,
                        const std::shared_ptr<Plugins::Manager>& manager);
    /// Binds on the debug port or the next free one up to the last, then registers the port.
    void startHttpServer(Vorn::Config::Node& server, Vorn::ServiceDiscovery::IServiceRegistry& registry,
                         const std::shared_ptr<Vorn::Tasks::Manager>& tasks,
                         const std::shared_ptr<Plugins::Manager>& manager);
    /// Stops the servers together within the stop limit. One that does not stop in time is
    /// logged, and the stop gives up on its connections: no later wait of the stop waits for
    /// them again. False when it gave up on any.
    bool stopServers();

    Vorn::ServiceLocator& m_locator;
    /// [server] "stopLimit", read when the step starts.
    StopLimitSetting m_stopLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    /// The memory both APIs' requests in flight share.
    std::shared_ptr<Api::LineBudget> m_budget;
    /// The memory both APIs' replies held for their clients share.
    std::shared_ptr<Api::ReplyBudget> m_replyBudget;
    std::shared_ptr<Api::RpcServer> m_rpcServer;
    std::shared_ptr<Api::HttpServer> m_httpServer;
    bool m_queueAdded = false;
    /// [server] maxConnections: each server's workers, a quarter of which may wait for PHP workers.
    std::size_t m_apiWorkers = 50;
    bool m_httpQueueAdded = false;
    bool m_hostWorkerQueueAdded = false;
};

} // namespace VornPlatform
