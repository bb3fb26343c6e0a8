#include <Vorn/Config/Config.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/Platform/BootStepLog.h>
#include <VornPlatform/PlatformLog/MinimalLevelSetting.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/ServiceLogWriter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <algorithm>

namespace VornPlatform {

void BootStepLog::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<PlatformLog::PlatformLog>();
    log->info("===== End of the boot log. Switching to the standard log. =====");

    const auto writer = locator.get<Plugins::Manager>()->getServiceByInterface("LogWriter", false);
    log->logWriterServiceMode(writer ? std::make_shared<PlatformLog::ServiceLogWriter>(writer) : nullptr);

    const std::weak_ptr<DataStore::DataStore> store = locator.get<DataStore::DataStore>();
    const std::weak_ptr<PlatformLog::PlatformLog> weakLog = log;
    m_levelWatch = locator.get<Vorn::Events::IManager>()->on<Vorn::Platform::Proxy::Events::PlatformDatastoreChanged>(
        "DataStore.change", [store, weakLog](const Vorn::Platform::Proxy::Events::PlatformDatastoreChanged& event) {
            if (event.affectedKeys.count(PlatformLog::MinimalLevelSetting::key) == 0)
                return;
            const auto dataStore = store.lock();
            const auto target = weakLog.lock();
            if (dataStore && target)
                PlatformLog::MinimalLevelSetting::apply(*dataStore, *target);
        });
}

void BootStepLog::beginStop()
{
    // A level raised at run time must not thin out the shutdown.
    m_levelWatch.reset();
    m_shutdownLogBegun = true;
    m_stopBegan = m_time->steadyTime();
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<PlatformLog::PlatformLog>();
    const auto platform = locator.get<Vorn::Config::Config>()->node("platform");
    log->setMinimalLevel(Vorn::Log::Level::Trace);
    // Read again, so that %date% is the date of the stop. A file that is gone (a link or a folder in
    // its place) does not stop the stop: its records count as lost, and the exit code says so.
    log->shutdownLogMode(platform->value<std::string>("bootLogFile", ""));
    log->info("===== Start of the shutdown log =====");
}

void BootStepLog::stop()
{
    if (!m_shutdownLogBegun) {
        beginStop();
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_time->steadyTime() - m_stopBegan);
    const std::thread::id leftBehind = m_locator.get<PlatformLog::PlatformLog>()->releaseLogWriter(
        std::max(writerStopLimit - spent, std::chrono::milliseconds(0)));
    // The writer's call this step gave up on is not waited for again when the plug-ins stop.
    if (leftBehind != std::thread::id()) {
        m_locator.get<Plugins::Manager>()->giveUpCallsOn(leftBehind);
    }
}

} // namespace VornPlatform
