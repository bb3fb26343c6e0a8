#pragma once

#include <memory>
#include <string>
#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::Async::Threads {
class Manager;
}

namespace VornPlatform {

namespace Metrics {
class Monitor;
}

/// "Metrics Monitor": when [metricsMonitor] enable is true, starts the metrics sender that posts
/// the platform's metrics to baseUrl + path (both required) every period (default 1000 ms) on the
/// queue "platform/services". Its stop cancels the sender's task and drops it.
class BootStepMetrics : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    BootStepMetrics(Vorn::ServiceLocator& locator, std::shared_ptr<Vorn::Async::Threads::Manager> threads);
    ~BootStepMetrics() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::unique_ptr<Metrics::Monitor> m_monitor;
};

} // namespace VornPlatform
