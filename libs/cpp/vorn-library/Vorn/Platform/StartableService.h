#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/IStartable2.h>
#include <Vorn/Platform/Service.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace Vorn::Platform::Proxy::DataStore {
class Proxy;
}
namespace Vorn::Platform::Proxy::Events {
class Proxy;
}

namespace Vorn::Platform {

/// Base of a service the host starts and stops in order ("Startable2": "startService",
/// "stopService", "getServiceConfig"). While stopped it refuses every other operation with
/// NotStartedException; a stop waits (bounded, with a Warning) for the operations still running;
/// while started it hears "DataStore.change" and passes its own settings' keys (and those under
/// "services.Platform.") to onServiceSettingsChanged. Thread-safe.
class VORN_API StartableService : public Service, public IStartable2 {
public:
    StartableService();
    ~StartableService() override;

    /// Refuses operations not allowed while stopped, counts the running ones for the stop.
    Variant call(const std::string& operation, const std::string& params) override;

    void startService() override;
    void stopService() override;
    StartableServiceConfig getServiceConfig() override;

    bool isStarted() const;
    /// How long a stop waits for running operations before it goes on with a Warning.
    void setStopTimeout(std::chrono::milliseconds timeout);

protected:
    /// "services." + reference: the root of the service's settings in the data store.
    std::string configRootKey() const;
    /// The proxies made at the last start; null before the first.
    std::shared_ptr<Proxy::DataStore::Proxy> dataStore() const;
    std::shared_ptr<Proxy::Events::Proxy> events() const;
    /// Filled by the constructor of the derived service.
    StartableServiceConfig& serviceConfig() { return m_config; }
    /// With false, later starts attach no settings handler.
    void enableServiceSettings(bool enabled);
    void addOperationNotStartRequired(const std::string& name);

    virtual void onStartService() {}
    virtual void onStopService() {}
    /// {full key: true} of every changed setting of this service or of the platform.
    virtual void onServiceSettingsChanged(const Variant& settings) { (void)settings; }

private:
    /// Stops; `ownOperations` is how many of the running operations are this stop's own call.
    void stop(int32_t ownOperations);
    void onDataStoreChanged(const Variant& event);
    void warn(const std::string& message);

    Vorn::Events::Connection m_settingsConnection;
    std::shared_ptr<Proxy::Events::Proxy> m_events;
    std::shared_ptr<Proxy::DataStore::Proxy> m_dataStore;
    std::unordered_set<std::string> m_allowedWhileStopped{"startService", "getServiceConfig"};
    bool m_started = false;
    bool m_stopping = false;
    int32_t m_running = 0;
    /// "stopService" operations waiting for the stop in progress: running, but not to be waited for.
    int32_t m_waitingStoppers = 0;
    std::chrono::milliseconds m_stopTimeout{std::chrono::seconds(60)};
    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    StartableServiceConfig m_config;
    bool m_settingsEnabled = true;
};

} // namespace Vorn::Platform
