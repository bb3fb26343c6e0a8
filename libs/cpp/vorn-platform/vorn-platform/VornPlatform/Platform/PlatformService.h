#pragma once

#include <Vorn/Platform/IStartable2.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Version.h>

#include <memory>

namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Config {
class Config;
}

namespace VornPlatform {

class Platform;
namespace DataStore {
class DataStore;
}
namespace PlatformLog {
class PlatformLog;
}
namespace Plugins {
class Manager;
}

/// "Platform": finds services by interface, gathers the platform's metrics in one document, asks
/// the platform to stop, and publishes its version and data path in the data store when started
/// ("services.Platform.version", "services.Platform.dataPath"). Thread-safe.
class PlatformService : public Vorn::Platform::Service, public Vorn::Platform::IStartable2 {
public:
    PlatformService(std::shared_ptr<PlatformLog::PlatformLog> log, std::shared_ptr<Plugins::Manager> manager,
                    Platform* platform, std::shared_ptr<DataStore::DataStore> store,
                    std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                    std::shared_ptr<Vorn::Config::Config> config, Vorn::Version appVersion);
    ~PlatformService() override;

    void startService() override;
    void stopService() override {}
    Vorn::Platform::StartableServiceConfig getServiceConfig() override { return {}; }

private:
    std::string getServiceByInterface(const Vorn::Platform::Params& params);
    std::string getMetrics();

    std::shared_ptr<PlatformLog::PlatformLog> m_log;
    std::shared_ptr<Plugins::Manager> m_manager;
    Platform* m_platform;
    std::shared_ptr<DataStore::DataStore> m_store;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    /// Where startService() reads the data path it publishes.
    std::shared_ptr<Vorn::Config::Config> m_config;
    Vorn::Version m_appVersion;
};

} // namespace VornPlatform
