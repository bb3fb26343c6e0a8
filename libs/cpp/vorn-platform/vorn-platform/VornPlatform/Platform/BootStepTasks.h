#pragma once

#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vorn {
class ServiceLocator;
} // namespace Vorn
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
class Queue;
} // namespace Vorn::Tasks

namespace VornPlatform {

/// "Tasks": as the stop begins, before any step stops, the queues open to the bus drop what waits
/// and ask what runs to cancel, so that no task of the bus (a client's, repeating every few
/// milliseconds) starts again while the services it calls stop. At its own stop, drops what waits
/// in every other queue but "platform/services" (one Notice counts both; the tasks of the bus among
/// it do not call their finished operations) and waits for the
/// plug-ins' running tasks to end, before the plug-ins go. A Warning every 10 s names what still
/// runs; after the bound ([tasks] "stopLimit", by default the constructor's) an Error names it, the
/// stop gives up on it and goes on. Work an earlier step gave up on is not waited for again. Then
/// the tasks added through the bus (on any queue) are ended within what is left of the bound, so
/// none calls a plug-in after the plug-ins went.
class BootStepTasks : public BootStep {
public:
    static constexpr std::chrono::milliseconds defaultStopLimit = std::chrono::seconds(10);

    /// `time` (the system's clocks when none) paces and bounds the stop's waits.
    explicit BootStepTasks(Vorn::ServiceLocator& locator,
                           std::chrono::milliseconds warningPeriod = std::chrono::seconds(10),
                           std::chrono::milliseconds waitLimit = defaultStopLimit,
                           std::shared_ptr<Vorn::TimeSource> time = nullptr);
    /// Reads the stop limit: one the reader refuses stops the boot here.
    void start() override;
    void beginStop() override;
    void stop() override;
    std::chrono::milliseconds stopLimit() const override;

    /// "queue: task, task, \n" for every included queue with runs not finished, in the order of
    /// the engine's JSON, each name cut to maxNameBytes.
    static constexpr std::size_t maxNameBytes = 200;
    static std::string stillRunning(Vorn::Tasks::Manager& engine,
                                    const std::function<bool(const std::string& queue)>& included);

private:
    /// Clears the queues `which` names but "platform/services", adding what each dropped to m_dropped.
    void dropWaiting(Vorn::Tasks::Manager& engine, const std::function<bool(const Vorn::Tasks::Queue&)>& which);
    void waitForQueues(Vorn::Log::ILog& log, Vorn::Tasks::Manager& engine, Vorn::TimeSource::SteadyPoint deadline);

    Vorn::ServiceLocator& m_locator;
    std::chrono::milliseconds m_warningPeriod;
    /// [tasks] "stopLimit", read when the step starts.
    StopLimitSetting m_stopLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    /// What the stop dropped so far, by queue in the order dropped, for its one Notice.
    std::vector<std::pair<std::string, std::size_t>> m_dropped;
};

} // namespace VornPlatform
