#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Log/ILog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vorn::Platform {
class ServiceProxy;
}
namespace Vorn::Platform::Proxy::DataStore {
class Proxy;
}
namespace Vorn::Platform::Proxy::Events {
class Proxy;
}

namespace Vorn::Platform::Proxy {

/// The log of a plug-in: every record becomes one call of the host's "PlatformLog" service with the
/// calling thread's context and subsystem, so all plug-ins end up in the platform's one log. The
/// minimal level (answered by levelEnabled) is the data-store setting
/// "services.PlatformLog.minimalLevel", read at the first record and followed on "DataStore.change";
/// Notice when the setting is absent, and a value outside 0..6 is ignored. Logging never throws: a
/// record that cannot be delivered is lost. Thread-safe.
class VORN_API PlatformLog : public Vorn::Log::ILog {
public:
    PlatformLog(std::shared_ptr<ServiceProxy> logService, std::shared_ptr<DataStore::Proxy> dataStore,
                std::shared_ptr<Events::Proxy> events);
    /// Detaches the watch first.
    ~PlatformLog() override;

    void log(Vorn::Log::Level level, const std::string& message, const std::string& data, Vorn::Log::DataType dataType,
             const char* filename, int line) override;

private:
    void initialize();
    void readMinimalLevel();

    std::shared_ptr<ServiceProxy> m_logService;
    /// 0 not initialised, 1 initialisation started (and failed, when it stays so), 2 initialised.
    std::atomic<int32_t> m_state{0};
    std::recursive_mutex m_initMutex;
    std::shared_ptr<DataStore::Proxy> m_dataStore;
    std::shared_ptr<Events::Proxy> m_events;
    Vorn::Events::Connection m_watch;
};

} // namespace Vorn::Platform::Proxy
