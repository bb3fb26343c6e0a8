#pragma once

#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::Log {
class ILog;
}

namespace VornPlatform {

namespace Plugins {
class Manager;
class ServiceProxy;
} // namespace Plugins

/// "Services": starts every startable service of every plug-in in dependency order
/// (ServiceStartOrder); its stop stops them in reverse order, within a limit of its own
/// ([plugins] "servicesStopLimit"). Each stop may take half the time left (the last one all of
/// it): a service whose stop has not returned by then is left behind with an Error naming it, and
/// the services after it are still stopped, in order, on another thread.
class BootStepStartServices : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    /// How long the stop waits for the services' stops, unless [plugins] "servicesStopLimit" says otherwise.
    static constexpr std::chrono::milliseconds defaultStopLimit = std::chrono::seconds(10);
    /// The least "servicesStopLimit": with less, every service's stop would be given up before it ran
    /// (at 0 the step stops no service at all) and the plug-ins unload under services still running.
    static constexpr std::chrono::milliseconds leastStopLimit = std::chrono::seconds(1);

    /// The manager and the log are looked up in `locator` by start().
    explicit BootStepStartServices(Vorn::ServiceLocator& locator)
        : BootStep("Services"), m_locator(&locator), m_time(Vorn::TimeSource::real())
    {
    }
    /// With the manager and log given, start() looks nothing up; the stop waits `stopLimit`.
    BootStepStartServices(std::shared_ptr<Plugins::Manager> manager, std::shared_ptr<Vorn::Log::ILog> log,
                          std::chrono::milliseconds stopLimit = defaultStopLimit)
        : BootStep("Services"), m_manager(std::move(manager)), m_log(std::move(log)), m_givenLimit(stopLimit),
          m_time(Vorn::TimeSource::real())
    {
    }
    ~BootStepStartServices() override;
    void start() override;
    void stop() override;
    std::chrono::milliseconds stopLimit() const override;

private:
    Vorn::ServiceLocator* m_locator = nullptr;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::vector<std::shared_ptr<Plugins::ServiceProxy>> m_started;
    StopLimitSetting m_stopLimit{"plugins", "servicesStopLimit", defaultStopLimit};
    std::optional<std::chrono::milliseconds> m_givenLimit;
    const std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace VornPlatform
