#pragma once

#include <Vorn/Platform/Params.h>
#include <VornPlatform/Messaging/Broker/BrokerConfig.h>
#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}
namespace Vorn::ServiceDiscovery {
class IServiceRegistry;
}

namespace VornPlatform::Messaging::Broker {
class Manager;
}

namespace VornPlatform::Messaging::Broker::Service {

/// The platform service "Messages": the broker's face on the service bus. Plug-ins publish
/// ("send"), send commands to clients ("sendCommand") and read the metrics ("getMetrics"). Its
/// start finds the plug-in services that are message sources or client-information receivers,
/// connects them to the core, announces the endpoint to the service registry of the plug-in's
/// locator (which gives the port), makes the WebSocket transport and starts the core; without any
/// source the broker stays down. Until the host has started it, and after its stop, its operations
/// are refused as not started. Thread-safe.
/// A command is held until it ends (Manager::maxOpenCommands of them at once): its client id and
/// callback names take at most maxCommandNameBytes, each of its two params at most
/// maxCommandParamsBytes of JSON; more is refused naming the parameter and the bound. Its callback
/// is called as the caller that sent it. What the sources and receivers are asked for a WebSocket
/// client runs as that client's connection (an API client of its own).
class Service : public Plugins::StartableBuiltInService {
public:
    static constexpr const char* serviceReference = "Messages";
    static constexpr size_t maxCommandNameBytes = 1024;
    static constexpr size_t maxCommandParamsBytes = 65536;
    /// The references of the bus services that declare an interface, in bus order.
    using ServiceFinder = std::function<std::vector<std::string>(const std::string& interfaceName)>;

    Service(std::shared_ptr<Manager> core, std::shared_ptr<Vorn::Log::ILog> log,
            std::shared_ptr<Vorn::Tasks::IManager> tasks, const BrokerConfig& config, ServiceFinder finder);
    ~Service() override;

    /// Whether the broker runs (a source was found and the endpoint could be opened).
    bool brokerStarted() const;
    /// The port the transport listens on once started.
    int32_t port() const;

protected:
    void onStartService() override;
    void onStopService() override;

private:
    void send(const Vorn::Platform::Params& params);
    std::string sendCommand(const Vorn::Platform::Params& params);
    /// The core of a broker that runs; the caller's InvalidOperationException when it does not.
    std::shared_ptr<Manager> runningCore(const char* operation) const;
    std::string getMetrics();
    std::shared_ptr<Manager> core() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<Manager> m_core;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    BrokerConfig m_config;
    ServiceFinder m_finder;
    /// The registry the endpoint was announced to, while it is.
    std::shared_ptr<Vorn::ServiceDiscovery::IServiceRegistry> m_registry;
    bool m_started = false;
};

} // namespace VornPlatform::Messaging::Broker::Service
