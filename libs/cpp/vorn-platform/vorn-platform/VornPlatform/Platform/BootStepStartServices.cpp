#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/ServiceStartOrder.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace VornPlatform {

BootStepStartServices::~BootStepStartServices()
{
    try {
        stop();
    } catch (...) {
    }
}

void BootStepStartServices::start()
{
    if (!m_manager) {
        m_manager = m_locator->get<Plugins::Manager>();
        m_log = m_locator->get<PlatformLog::PlatformLog>();
    }
    if (m_locator != nullptr) {
        // Read at boot: a limit the reader refuses stops the boot here, not the stop.
        m_stopLimit.read(*m_locator);
    }

    ServiceStartOrder order(m_log, *m_manager);
    for (const auto& service : order.compute()) {
        try {
            if (service->hasInterface("ConditionalStart") && !static_cast<bool>(service->callData("canStart", "{}"))) {
                m_log->debug(Vorn::format("Starting '%s' service skipped", service->reference().c_str()));
                continue;
            }
            if (service->hasInterface("Startable2"))
                service->callData("startService", "{}");
            else
                service->callData("start", "");
            m_started.push_back(service);
        } catch (const std::exception& e) {
            const std::string error = e.what();
            stop();
            throw Vorn::GenericException(Vorn::format("Service failed to start | name=%s | error={%s}",
                                                      service->reference().c_str(), error.c_str()));
        }
    }
}

namespace {

/// The services' stops under way, shared with the thread that makes them: the step may leave that
/// thread behind with a stop that does not return.
struct StopRun {
    std::mutex mutex;
    std::condition_variable changed;
    /// Not stopped yet, in the order they stop (the last started first).
    std::deque<std::shared_ptr<Plugins::ServiceProxy>> left;
    /// The service whose stop runs now.
    std::string stopping;
    bool done = false;
    /// The step went on without the thread: it stops nothing more.
    bool givenUp = false;
};

void stopServices(const std::shared_ptr<StopRun>& run, const std::shared_ptr<Vorn::Log::ILog>& log)
{
    for (;;) {
        std::shared_ptr<Plugins::ServiceProxy> service;
        {
            std::lock_guard lock(run->mutex);
            if (run->givenUp) {
                log->warning(Vorn::format("Service stopped after the stop went on without it | name=%s | notStopped=%zu",
                                          run->stopping.c_str(), run->left.size()));
            }
            if (run->givenUp || run->left.empty()) {
                run->done = true;
                run->changed.notify_all();
                return;
            }
            service = std::move(run->left.front());
            run->left.pop_front();
            run->stopping = service->reference();
        }
        if (!service->hasInterface("Startable2"))
            continue;
        try {
            service->callData("stopService", "{}");
        } catch (const std::exception& e) {
            log->error(
                Vorn::format("Service failed to stop | name=%s | error=%s", service->reference().c_str(), e.what()));
        } catch (...) {
            log->error(Vorn::format("Service failed to stop | name=%s | error=unknown exception",
                                    service->reference().c_str()));
        }
    }
}

} // namespace

void BootStepStartServices::stop()
{
    if (m_started.empty()) {
        return;
    }
    const auto run = std::make_shared<StopRun>();
    run->left.assign(m_started.rbegin(), m_started.rend());
    m_started.clear();
    // The stops run on a thread of their own, so that one that never returns holds this step only
    // up to its limit.
    std::thread worker([run, log = m_log] { stopServices(run, log); });
    const std::chrono::milliseconds limit = stopLimit();
    std::unique_lock lock(run->mutex);
    if (m_time->waitUntil(lock, run->changed, m_time->steadyTime() + limit, [&run] { return run->done; })) {
        lock.unlock();
        worker.join();
        return;
    }
    run->givenUp = true;
    std::string notStopped;
    for (const auto& service : run->left) {
        notStopped += (notStopped.empty() ? "" : ",") + service->reference();
    }
    m_log->error(Vorn::format("Services did not stop in time; the stop goes on without them | service=%s | "
                              "notStopped=%s | timeout=%s",
                              run->stopping.c_str(), notStopped.c_str(), Vorn::formatDuration(limit).c_str()));
    lock.unlock();
    const std::thread::id leftBehind = worker.get_id();
    worker.detach();
    // The call left behind is not waited for again when the plug-ins unload: its plug-in stays loaded.
    if (m_manager) {
        m_manager->giveUpCallsOn(leftBehind);
    }
}

std::chrono::milliseconds BootStepStartServices::stopLimit() const
{
    if (m_givenLimit) {
        return *m_givenLimit;
    }
    return m_stopLimit.get(*m_locator);
}

const std::vector<ConfigKey>& BootStepStartServices::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"plugins", "servicesStopLimit", ConfigValueType::Duration},
    };
    return keys;
}

} // namespace VornPlatform
