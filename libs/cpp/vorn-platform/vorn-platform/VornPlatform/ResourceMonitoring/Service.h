#pragma once

#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/StartableService.h>
#include <Vorn/ThreadSafety.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}

namespace VornPlatform::ResourceMonitoring {

struct MonitorSettings;

class Monitor;

/// "ResourceMonitor": plug-ins create monitors of the machine's load ("createMonitor") and fetch
/// their samples ("nextSampleBatch"). Stopping ends every monitor; monitors whose samples nobody
/// fetches end themselves after the idle limit. At most maxMonitors live at once. Thread-safe.
class Service : public Vorn::Platform::StartableService {
public:
    /// Monitors at once, over every caller and queue. Each takes a worker of its queue for one
    /// sample a period: on "platform/services" (100 workers), which any caller may name, even all
    /// of them sampling at the same moment leave two thirds of the host's workers to its own work.
    /// A plug-in needs one monitor for each view of the machine it shows, not dozens.
    static constexpr size_t maxMonitors = 32;
    /// The longest queue, process or process-group name a monitor keeps, in bytes.
    static constexpr size_t maxNameBytes = 1024;
    /// The longest list of processes, and of process groups, as JSON text: hundreds of names.
    static constexpr size_t maxNameListBytes = 16 * 1024;
    /// What the monitors keep at once, over every caller, in memory: their names, counters and the
    /// samples nobody fetched yet. An API client keeps at most a quarter (8 MiB: its eight monitors
    /// each a thousand samples of some 120 series that change every sample), the clients half.
    static constexpr size_t maxKeptBytes = size_t(32) << 20;

    /// Longer than a thousand samples at the shortest period (one second), so an unread monitor
    /// reaches the sample threshold (and says so) before it ends.
    static constexpr std::chrono::milliseconds defaultIdleLimit = std::chrono::minutes(20);
    /// The least idle limit [resourceMonitor] "monitorIdleLimit" takes: a client that fetches once
    /// a minute keeps its monitor, whatever its period; shorter, a monitor would end at its first
    /// sample (at 1 ms every one did) before a client polling it could fetch it.
    static constexpr std::chrono::milliseconds leastIdleLimit = std::chrono::minutes(1);

    /// `time` measures how long a monitor's samples went unfetched (the system's clock unless given).
    Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
            std::chrono::milliseconds idleLimit = defaultIdleLimit, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Service() override;

private:
    void onStopService() override;
    int32_t createMonitor(MonitorSettings settings);
    std::string nextSampleBatch(int32_t id);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    std::chrono::milliseconds m_idleLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    Vorn::Mutex m_monitorsMutex;
    struct Held {
        std::shared_ptr<Monitor> monitor;
        /// Its creator's place, given back once it has ended and left the table.
        Vorn::Platform::Budget::Share share;
    };
    /// Monitors at once (an API client holds at most a quarter of them, the clients together half).
    const std::shared_ptr<Vorn::Platform::Budget> m_budget;
    /// The bytes they keep, each counted against its creator's part (Monitor).
    const std::shared_ptr<Vorn::Platform::Budget> m_keptBudget;
    std::unordered_map<int32_t, Held> m_monitors VORN_GUARDED_BY(m_monitorsMutex);
};

} // namespace VornPlatform::ResourceMonitoring
