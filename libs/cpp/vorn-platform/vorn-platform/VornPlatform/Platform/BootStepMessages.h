#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "Messages": creates the broker core with its event-loop factory and registers it; the
/// "Messages" service starts it later.
class BootStepMessages : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    static constexpr const char* eventLoopTaskName = "Messaging Broker Manager event loop.";

    explicit BootStepMessages(Vorn::ServiceLocator& locator) : BootStep("Messages"), m_locator(locator) {}
    void start() override;
    /// The core lives until the service locator is cleared and the service has released it.
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
