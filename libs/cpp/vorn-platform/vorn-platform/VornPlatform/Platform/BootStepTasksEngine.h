#pragma once

#include <chrono>
#include <memory>
#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>
#include <VornPlatform/Platform/StopLimit.h>

namespace Vorn {
class ServiceLocator;
class TimeSource;
} // namespace Vorn
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Tasks {
class Manager;
}

namespace VornPlatform {

/// "Tasks Engine": creates, registers and starts the task engine with the queue
/// "platform/services" (100 workers) and the queues of [taskQueues.queues.NAME] ("workers",
/// default 1). Its stop, or its destruction when it was never stopped, stops the engine; runs an
/// earlier step gave up on are not waited for again.
class BootStepTasksEngine : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    static constexpr const char* servicesQueue = "platform/services";
    static constexpr int servicesQueueWorkers = 100;
    /// How long the stop waits for the engine, unless [tasks] "engineStopLimit" says otherwise.
    static constexpr std::chrono::milliseconds defaultStopLimit = std::chrono::seconds(5);

    /// `time` (the system's clocks when none) bounds the stop.
    BootStepTasksEngine(Vorn::ServiceLocator& locator, std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                        std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~BootStepTasksEngine() override;
    void start() override;
    void stop() override;
    std::chrono::milliseconds stopLimit() const override;

private:
    void stopEngine();

    Vorn::ServiceLocator& m_locator;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::shared_ptr<Vorn::Tasks::Manager> m_engine;
    /// [tasks] "engineStopLimit", read when the step starts.
    StopLimitSetting m_stopLimit{"tasks", "engineStopLimit", defaultStopLimit};
};

} // namespace VornPlatform
