#pragma once

#include <Vorn/Platform/StartableService.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

class Monitor;

/// "ResourceMonitor": plug-ins create monitors of the machine's load ("createMonitor") and fetch
/// their samples ("nextSampleBatch"). Stopping ends every monitor; monitors whose samples nobody
/// fetches end themselves after the idle limit. Thread-safe.
class Service : public Vorn::Platform::StartableService {
public:
    /// Longer than a thousand samples at the shortest period (one second), so an unread monitor
    /// reaches the sample threshold (and says so) before it ends.
    static constexpr std::chrono::milliseconds defaultIdleLimit = std::chrono::minutes(20);

    /// `time` measures how long a monitor's samples went unfetched (the system's clock unless given).
    Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
            std::chrono::milliseconds idleLimit = defaultIdleLimit, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~Service() override;

private:
    void onStopService() override;
    int32_t createMonitor(const Vorn::Variant& params);
    std::string nextSampleBatch(const Vorn::Variant& params);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Tasks::IManager> m_tasks;
    std::chrono::milliseconds m_idleLimit;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::mutex m_monitorsMutex;
    std::unordered_map<int32_t, std::shared_ptr<Monitor>> m_monitors;
};

} // namespace VornPlatform::ResourceMonitoring
