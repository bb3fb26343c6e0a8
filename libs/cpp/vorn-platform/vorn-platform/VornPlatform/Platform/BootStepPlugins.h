#pragma once

#include <vector>
#include <Vorn/Async/Event.h>
#include <Vorn/Version.h>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <chrono>
#include <memory>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::Config {
class Config;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Security {
class CodeSignature;
}
namespace VornPlatform::Plugins {
class LogFilter;
class Manager;
class PluginAbstract;
class PluginBuiltIn;
class PluginDll;
namespace PhpDaemon {
class ProcessManager;
}
} // namespace VornPlatform::Plugins

namespace Vorn::Async::Threads {
class Manager;
}

namespace VornPlatform {

class Platform;

/// "Plugins": creates the plug-in manager and the trace filter of [plugins.log], builds the
/// built-in services plug-in, loads the plug-in shared objects of [plugins.dll] (each file's
/// signature is checked before the file is loaded), then registers the built-in plug-in and the
/// loaded ones in that order. One failure aborts the boot before any plug-in is initialised when
/// it is a loading or signature failure, after unloading the registered ones when it is a
/// registration failure. Its stop signals the platform's quit event and unloads the plug-ins,
/// waiting a bounded time for the calls still running in them (calls an earlier step gave up on
/// are not waited for again).
class BootStepPlugins : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    static constexpr const char* defaultMask = "*plugin_*.so";
    static constexpr const char* defaultPath = "%platformPath%";
    static constexpr const char* defaultTrustStore = "%platformPath%/trust";
    /// The PHP service that lists and dispatches the PHP services.
    static constexpr const char* phpServiceManagerReference = "Vorn\\Platform\\Plugin\\ServiceManager";
    /// How long the stop waits for the plug-ins' own quit events.
    static constexpr int unloadTimeoutSeconds = 5;
    /// How long the stop waits for calls still running in the plug-ins, unless [plugins]
    /// "stopLimit" says otherwise; a plug-in still busy after it stays loaded.
    static constexpr std::chrono::milliseconds defaultStopLimit = std::chrono::seconds(10);

    /// The application's version is the broker's and the "Platform" service's; the platform and
    /// the thread pool are handed to the "Platform" service.
    BootStepPlugins(Vorn::ServiceLocator& locator, Vorn::Version appVersion, Platform* platform = nullptr,
                    std::shared_ptr<Vorn::Async::Threads::Manager> threads = {});
    ~BootStepPlugins() override;
    void start() override;
    void stop() override;
    /// The wait for the plug-ins' quit events and the one for their calls.
    std::chrono::milliseconds stopLimit() const override;
    /// The built-in plug-in with every service the host offers itself, not registered yet, over
    /// the parts the earlier steps put in the locator (its log, configuration, events, task
    /// engine, broker, data store, cache and platform log); makes the plug-in manager and the
    /// trace filter of [plugins.log] when there is none. start() registers it first; the fuzz
    /// target of the bus's dispatch takes the same list.
    std::shared_ptr<Plugins::PluginBuiltIn> builtInPlugin();

private:
    /// The trace filter of [plugins.log], registered for the plug-ins' proxies.
    std::shared_ptr<Plugins::LogFilter> createLogFilter(Vorn::Config::Config& config);
    /// The PHP worker pool when the "PHP Daemon" step registered one.
    std::shared_ptr<Plugins::PhpDaemon::ProcessManager> phpWorkerPool();
    /// The broker's and the tasks' services, also registered in the locator for the later steps.
    void addBusServices(Plugins::PluginBuiltIn& builtIn, const std::shared_ptr<Vorn::Log::ILog>& log,
                        Vorn::Config::Config& config);
    /// The services over the platform's own parts: events, log, platform, cache, PHP pool, data
    /// store, HTTP, plug-ins and resource monitoring.
    void addPlatformServices(Plugins::PluginBuiltIn& builtIn, const std::shared_ptr<Vorn::Log::ILog>& log,
                             Vorn::Config::Config& config);
    void addMessagingClientService(Plugins::PluginBuiltIn& builtIn, const std::shared_ptr<Vorn::Log::ILog>& log,
                                   Vorn::Config::Config& config);
    /// The plug-in files of [plugins.dll], each loaded only after its signature passed the check.
    std::vector<std::shared_ptr<Plugins::PluginDll>>
    loadSignedPlugins(const std::shared_ptr<Vorn::Log::ILog>& log, Vorn::Config::Config& config,
                      const std::shared_ptr<Plugins::LogFilter>& logFilter);
    static void checkTrustStore(const Vorn::Security::CodeSignature& signature);
    /// Registers in order; a failure unloads those registered before and ends the boot.
    void registerPlugins(const std::vector<std::shared_ptr<Plugins::PluginAbstract>>& plugins);

    Vorn::ServiceLocator& m_locator;
    Vorn::Version m_appVersion;
    /// The quit event handed to the plug-ins: manual reset, signalled only by the stop.
    Vorn::Async::Event m_quitEvent;
    std::shared_ptr<Plugins::Manager> m_manager;
    Platform* m_platform;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    /// [plugins] "stopLimit": how long the stop waits for calls still running in the plug-ins,
    /// read when the step starts.
    StopLimitSetting m_callsLimit{"plugins", "stopLimit", defaultStopLimit};
};

} // namespace VornPlatform
