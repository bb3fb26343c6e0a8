#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <chrono>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}

namespace VornPlatform {

/// "Tasks": at stop, drops what waits in every queue but "platform/services" and waits for the
/// plug-ins' running tasks to end, before the plug-ins go. A Warning every 10 s names what still
/// runs; after the bound an Error names it and the stop goes on. Then the tasks added through the
/// bus (on any queue) are ended, so none calls a plug-in after the plug-ins went.
class BootStepTasks : public BootStep {
public:
    explicit BootStepTasks(std::chrono::milliseconds warningPeriod = std::chrono::seconds(10),
                           std::chrono::milliseconds waitLimit = std::chrono::minutes(5))
        : BootStep("Tasks"), m_warningPeriod(warningPeriod), m_waitLimit(waitLimit)
    {
    }
    void start() override {}
    void stop() override;

private:
    void waitForQueues(Vorn::Log::ILog& log, Vorn::Tasks::Manager& engine);

    std::chrono::milliseconds m_warningPeriod;
    std::chrono::milliseconds m_waitLimit;
};

} // namespace VornPlatform
