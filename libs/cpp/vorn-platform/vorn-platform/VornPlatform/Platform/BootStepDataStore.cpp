#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/Platform/BootStepDataStore.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

namespace VornPlatform {

BootStepDataStore::~BootStepDataStore()
{
    try {
        stop();
    } catch (...) {
    }
}

void BootStepDataStore::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<PlatformLog::PlatformLog>();
    const auto tasks = locator.get<Vorn::Tasks::Manager>();
    const auto events = locator.get<Vorn::Events::IManager>();
    // 0 is no bound, as for the data store's other limits; below 1 MiB the host's own entries (what
    // the Platform service writes at its start) might not fit, and below 0 is a mistake.
    const auto config = locator.get<Vorn::Config::Config>();
    const int64_t maxStoredBytes = Vorn::Config::byteSizeZeroOrAtLeast(
        *config->node("dataStore"), "maxStoredBytes", DataStore::DataStore::defaultMaxStoredBytes, 1 << 20,
        "0 (no limit) or 1048576 (1 MiB) or more");
    m_store = std::make_shared<DataStore::DataStore>(log, *tasks, events, maxStoredBytes);
    locator.add<DataStore::DataStore>(m_store);
}

void BootStepDataStore::stop()
{
    if (!m_store)
        return;
    // A commit whose "DataStore.change" watchers still run holds the store past this stop, and
    // with it the store's thread, which the task engine's stop would then wait for in vain: the
    // thread ends here, and the commit waits for its watchers as before.
    m_store->stop();
    Vorn::ServiceLocator& locator = m_locator;
    {
        std::lock_guard<std::recursive_mutex> lock(locator.mutex());
        locator.remove<DataStore::DataStore>();
    }
    m_store.reset();
}

const std::vector<ConfigKey>& BootStepDataStore::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"dataStore", "maxStoredBytes", ConfigValueType::ByteSize},
    };
    return keys;
}

} // namespace VornPlatform
