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
    m_store = std::make_shared<DataStore::DataStore>(log, *tasks, events);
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

} // namespace VornPlatform
