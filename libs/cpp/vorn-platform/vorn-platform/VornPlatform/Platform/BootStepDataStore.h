#pragma once

#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

#include <memory>
#include <vector>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

namespace DataStore {
class DataStore;
}

/// "DataStore": creates the platform's key/value store, bounded by [dataStore] "maxStoredBytes",
/// and registers it; its stop ends the store's thread and unregisters it.
class BootStepDataStore : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();

    explicit BootStepDataStore(Vorn::ServiceLocator& locator) : BootStep("DataStore"), m_locator(locator) {}
    ~BootStepDataStore() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::shared_ptr<DataStore::DataStore> m_store;
};

} // namespace VornPlatform
