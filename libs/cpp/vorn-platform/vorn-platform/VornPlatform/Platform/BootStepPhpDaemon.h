#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "PHP Daemon": creates the pool of PHP workers (registered in the service locator whether it runs
/// or not) and starts it when [plugins.php] names a worker executable, after the optional check
/// program has passed. Workers start on demand. The stop stops a running pool within
/// [plugins.php] "stopTimeout"; the pool object stays with its owners, so a task still using it
/// after a give-up does not lose it.
class BootStepPhpDaemon : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    /// The default longest wait for one PHP reply ([plugins.php] "responseTimeout").
    static constexpr int defaultResponseTimeoutMs = 600000;
    /// The default time the pool gets to stop ([plugins.php] "stopTimeout", milliseconds).
    static constexpr int defaultStopTimeoutMs = 5000;

    explicit BootStepPhpDaemon(Vorn::ServiceLocator& locator);
    void start() override;
    void stop() override;
    /// From the start of the platform's stop, calls waiting for a PHP worker are told they were not
    /// run, and none starts from the backlog while the steps before this one stop.
    void beginStop() override;
    std::chrono::milliseconds stopLimit() const override;

private:
    Vorn::ServiceLocator& m_locator;
    /// [plugins.php] "stopTimeout" as the start read it.
    int m_stopTimeoutMs = defaultStopTimeoutMs;
};

} // namespace VornPlatform
