#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>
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
/// (ServiceStartOrder); its stop stops them in reverse order.
class BootStepStartServices : public BootStep {
public:
    /// The manager and the log are looked up in `locator` by start().
    explicit BootStepStartServices(Vorn::ServiceLocator& locator) : BootStep("Services"), m_locator(&locator) {}
    /// With the manager and log given, start() looks nothing up.
    BootStepStartServices(std::shared_ptr<Plugins::Manager> manager, std::shared_ptr<Vorn::Log::ILog> log)
        : BootStep("Services"), m_manager(std::move(manager)), m_log(std::move(log))
    {
    }
    ~BootStepStartServices() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator* m_locator = nullptr;
    std::shared_ptr<Plugins::Manager> m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::vector<std::shared_ptr<Plugins::ServiceProxy>> m_started;
};

} // namespace VornPlatform
