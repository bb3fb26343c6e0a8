#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/IStartable2.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/ThreadSafety.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vorn::Events {
class IManager;
}
namespace VornPlatform::DataStore {
class DataStore;
}

namespace VornPlatform::PlatformLog {

class PlatformLog;

/// "PlatformLog": plug-ins log into the platform log with their own subsystem and context ("log",
/// "addSubsystem"); while started, the platform log's minimal level follows the data-store setting
/// "services.PlatformLog.minimalLevel". A subsystem's name, kept until it is named "" (which gives
/// it back) and shown on every console line of it, takes at most maxSubsystemNameBytes, and
/// PlatformLog::maxSubsystems are named at once, counted by the platform log (see
/// PlatformLog::addSubsystem). Thread-safe.
class PlatformLogService : public Vorn::Platform::Service,
                           public Vorn::Platform::IStartable2,
                           public std::enable_shared_from_this<PlatformLogService> {
public:
    static constexpr size_t maxSubsystemNameBytes = 256;

    PlatformLogService(std::shared_ptr<PlatformLog> log, std::shared_ptr<Vorn::Events::IManager> events,
                       std::shared_ptr<DataStore::DataStore> store);
    ~PlatformLogService() override;

    void startService() override;
    void stopService() override;
    Vorn::Platform::StartableServiceConfig getServiceConfig() override;

private:
    void logRecord(const Vorn::Platform::Params& record);
    void applyMinimalLevel();

    std::shared_ptr<PlatformLog> m_log;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    std::shared_ptr<DataStore::DataStore> m_store;
    Vorn::Mutex m_connectionMutex;
    Vorn::Events::Connection m_connection VORN_GUARDED_BY(m_connectionMutex);
};

} // namespace VornPlatform::PlatformLog
