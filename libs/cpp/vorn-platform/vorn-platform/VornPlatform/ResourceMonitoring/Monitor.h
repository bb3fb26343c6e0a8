#pragma once

#include <Vorn/Platform/Budget.h>
#include <Vorn/System/Resources/MonitorConfig.h>
#include <Vorn/System/Resources/SampleBatch.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::System::Resources {
class Monitor;
}
namespace Vorn::Tasks {
class IManager;
}

namespace VornPlatform::ResourceMonitoring {

/// What "createMonitor" asks for.
struct MonitorSettings {
    std::string queue;
    int sampleGatheringPeriod = 5; ///< seconds, at least 1
    Vorn::System::Resources::MonitorConfig monitorConfig;

    /// Every member required; a period outside 1 s to 1 day throws Vorn::ArgumentException.
    static MonitorSettings fromJson(const Vorn::Variant& params);
};

/// One resource monitor: a repeating task "Resource Monitor" that takes a sample every period.
/// Samples beyond 1000 unfetched are dropped (one Warning); a monitor whose samples nobody fetched
/// for the idle limit ends itself (one Warning), so a vanished plug-in leaves nothing running; one
/// whose task is gone otherwise (cancelled, its queue emptied or removed) has ended as well.
///
/// What it keeps (its settings, the sampler's counters and the samples nobody fetched) is counted in
/// its caller's share of the bytes monitors may keep as it is kept: at start, after each sample and
/// each fetch. Samples that no longer fit are dropped as past the threshold (the same Warning, naming
/// the bound); a monitor whose counters alone no longer fit ends. Thread-safe.
class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    static constexpr int64_t maxUnfetchedSamples = 1000;

    /// `time` measures how long the samples went unfetched (the system's clock unless given).
    /// `time` measures how long the samples went unfetched (the system's clock unless given); `kept`
    /// is the caller's share of the bytes monitors keep (none: nothing is counted).
    Monitor(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
            MonitorSettings settings, std::chrono::milliseconds idleLimit,
            std::shared_ptr<Vorn::TimeSource> time = nullptr, Vorn::Platform::Budget::Share kept = {});
    ~Monitor();

    /// Builds the sampler from the settings (once: their lists are not kept beside it), counts what it
    /// keeps (the share's refusal leaves the call, no task added) and adds the sampling task; its id.
    int32_t start();
    /// Cancels the task and drops the sampler.
    void stop();
    /// The samples since the last fetch; empty when the monitor has ended.
    Vorn::System::Resources::SampleBatch nextSampleBatch();
    bool expired() const;
    /// The bytes it keeps now, as counted in its share.
    size_t keptBytes() const;

private:
    void sample();
    void taskEnded();
    /// Ends sampling: the sampler and the bytes it kept go.
    void dropSampler();
    size_t keptBytesLocked() const;
    /// Counts what it keeps after a sample; past the share, drops the unfetched samples (one Warning
    /// until the next fetch). False when even what is left does not fit: the monitor has to end.
    bool countSample();

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    MonitorSettings m_settings;
    std::chrono::milliseconds m_idleLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    mutable std::mutex m_monitorMutex;
    std::unique_ptr<Vorn::System::Resources::Monitor> m_sampler;
    int32_t m_taskId = 0;
    int64_t m_sampleCount = 0;
    bool m_thresholdWarned = false;
    Vorn::Platform::Budget::Share m_kept;
    // Read without the lock: the service asks every monitor whether it ended while a heavy sample
    // of another one holds that one's lock.
    std::atomic<bool> m_expired{false};
    std::chrono::steady_clock::time_point m_lastFetch;
};

} // namespace VornPlatform::ResourceMonitoring
