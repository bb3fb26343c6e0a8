#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <chrono>
#include <memory>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}

namespace VornPlatform {

/// "Tasks": at stop, drops what waits in every queue but "platform/services" and waits for the
/// plug-ins' running tasks to end, before the plug-ins go. A Warning every 10 s names what still
/// runs; after the bound an Error names it and the stop goes on.
class BootStepTasks : public BootStep {
public:
    static constexpr auto warningPeriod = std::chrono::seconds(10);
    static constexpr auto waitLimit = std::chrono::minutes(5);

    BootStepTasks() : BootStep("Tasks") {}
    void start() override {}
    void stop() override;

    /// Clears every queue but "platform/services" and waits, polling every 100 ms, until their
    /// running tasks have ended or `limit` has passed (then an Error names what still runs).
    static void drain(Vorn::Tasks::Manager& engine, Vorn::Log::ILog& log, std::chrono::milliseconds limit);
};

} // namespace VornPlatform
