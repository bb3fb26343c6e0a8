#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace VornPlatform {

namespace DataStore {
class DataStore;
}

/// "DataStore": creates the platform's key/value store and registers it; its stop unregisters it.
class BootStepDataStore : public BootStep {
public:
    BootStepDataStore() : BootStep("DataStore") {}
    ~BootStepDataStore() override;
    void start() override;
    void stop() override;

private:
    std::shared_ptr<DataStore::DataStore> m_store;
};

} // namespace VornPlatform
