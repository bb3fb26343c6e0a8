#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/BootWaits.h>
#include <VornPlatform/Platform/ServiceStartOrder.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        // Read at boot: a limit the reader refuses, or one too short to stop anything, stops the boot
        // here, not the stop.
        if (m_locator->has<Vorn::Config::Config>()) {
            if (const auto plugins = m_locator->get<Vorn::Config::Config>()->find("plugins")) {
                const ConfigKey& key = configKeys().front();
                Vorn::Config::durationAtLeast(*plugins, std::string(key.key), defaultStopLimit, key.least,
                                              std::string(key.allowed));
            }
        }
        m_stopLimit.read(*m_locator);
    }

    // A stop of the boot ends it between two services; a call under way that waits on a peer (a PHP
    // worker's answer) is ended by the stop itself.
    const std::shared_ptr<BootWaits> bootWaits =
        m_locator != nullptr && m_locator->has<BootWaits>() ? m_locator->get<BootWaits>() : nullptr;
    ServiceStartOrder order(m_log, *m_manager);
    for (const auto& service : order.compute()) {
        if (bootWaits && bootWaits->stopped()) {
            return;
        }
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
            if (bootWaits && bootWaits->stopped()) {
                // Ended by the boot's stop: the services started stop with the step, once the boot
                // is over and their stops are no longer calls of the boot.
                throw;
            }
            const std::string error = e.what();
            stop();
            throw Vorn::GenericException(Vorn::format("Service failed to start | name=%s | error={%s}",
                                                      service->reference().c_str(), error.c_str()));
        }
    }
}

namespace {

/// The services' stops under way, shared with the threads that make them: the step may leave a
/// thread behind with a stop that does not return, and go on with another.
struct StopRun {
    Vorn::Mutex mutex;
    std::condition_variable changed;
    /// Not stopped yet, in the order they stop (the last started first).
    std::deque<std::shared_ptr<Plugins::ServiceProxy>> left;
    /// The service whose stop runs now, the thread that runs it (and its number), since when, and
    /// how many stops have begun.
    std::string stopping;
    std::thread::id stoppingThread;
    uint64_t stoppingBy = 0;
    Vorn::TimeSource::SteadyPoint stoppingSince;
    uint64_t begun = 0;
    /// The thread that goes on with the stops; one left behind has an older number.
    uint64_t stopper = 0;
    /// The current thread has stopped every service.
    bool done = false;
};

void stopServices(const std::shared_ptr<StopRun>& run, uint64_t stopper, const std::shared_ptr<Vorn::Log::ILog>& log,
                  const std::shared_ptr<Vorn::TimeSource>& time)
{
    std::string stopped;
    for (;;) {
        std::shared_ptr<Plugins::ServiceProxy> service;
        {
            std::lock_guard lock(run->mutex);
            if (run->stopper != stopper) {
                // Left behind: another thread went on with the services after this one.
                if (!stopped.empty()) {
                    log->warning(
                        Vorn::format("Service stopped after the stop went on without it | name=%s", stopped.c_str()));
                }
                return;
            }
            if (run->left.empty()) {
                run->done = true;
                run->changed.notify_all();
                return;
            }
            service = std::move(run->left.front());
            run->left.pop_front();
            run->stopping = service->reference();
            run->stoppingThread = std::this_thread::get_id();
            run->stoppingBy = stopper;
            run->stoppingSince = time->steadyTime();
            ++run->begun;
            run->changed.notify_all();
        }
        stopped = service->reference();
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
    const std::chrono::milliseconds limit = stopLimit();
    const auto began = m_time->steadyTime();
    const auto end = began + limit;
    // The stops run on a thread of their own, so that one that never returns holds this step only
    // for a while: that thread is left behind and a new one goes on with the services after it.
    // Each stop may take half the time left (the last one all of it), so a service that hangs
    // leaves time for the others, and all of them end within the limit.
    std::thread stopper;
    const auto startStopper = [&](std::unique_lock<std::mutex>& lock) {
        const uint64_t number = ++run->stopper;
        run->stoppingSince = m_time->steadyTime();
        lock.unlock();
        // The services' stops are the host's stop.
        stopper = Vorn::System::LibraryThread::start(
            Vorn::Platform::Caller::inProcess(), "",
            [run, number, log = m_log, time = m_time] { stopServices(run, number, log, time); });
        lock.lock();
    };
    std::unique_lock<std::mutex> lock(run->mutex);
    startStopper(lock);
    std::vector<std::thread::id> leftBehind;
    const auto giveUpOn = [this](const std::deque<std::shared_ptr<Plugins::ServiceProxy>>& left,
                                 std::chrono::milliseconds limit) {
        if (left.empty()) {
            return;
        }
        std::string notStopped;
        for (const auto& service : left) {
            notStopped += (notStopped.empty() ? "" : ",") + service->reference();
        }
        m_log->error(Vorn::format("Services did not stop in time; the stop goes on without them | notStopped=%s | "
                                  "timeout=%s",
                                  notStopped.c_str(), Vorn::formatDuration(limit).c_str()));
    };
    while (!run->done) {
        const uint64_t begun = run->begun;
        const auto since = run->stoppingSince;
        // A thread that has not begun its first stop yet is only slow to start: it is not left behind.
        const bool stopping = run->stoppingBy == run->stopper;
        const auto giveUpAt = !stopping || run->left.empty() ? end : since + (end - since) / 2;
        if (m_time->waitUntil(lock, run->changed, giveUpAt,
                              [&run, begun] { return run->done || run->begun != begun; })) {
            continue;
        }
        if (!stopping) {
            giveUpOn(run->left, limit);
            ++run->stopper;
            break;
        }
        const bool servicesLeft = !run->left.empty();
        m_log->error(Vorn::format(
            "Service did not stop in time; the stop goes on without it | service=%s | waited=%s | limit=%s",
            run->stopping.c_str(),
            Vorn::formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(m_time->steadyTime() - since))
                .c_str(),
            Vorn::formatDuration(limit).c_str()));
        leftBehind.push_back(run->stoppingThread);
        stopper.detach();
        if (!servicesLeft || m_time->steadyTime() >= end) {
            giveUpOn(run->left, limit);
            // The thread left behind stops nothing more.
            ++run->stopper;
            break;
        }
        startStopper(lock);
    }
    lock.unlock();
    if (stopper.joinable()) {
        stopper.join();
    }
    // The calls left behind are not waited for again when the plug-ins unload: their plug-ins stay loaded.
    if (m_manager) {
        for (const std::thread::id thread : leftBehind) {
            m_manager->giveUpCallsOn(thread);
        }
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
        {"plugins", "servicesStopLimit", ConfigValueType::TimeLimit, leastStopLimit, "1s or more"},
    };
    return keys;
}

} // namespace VornPlatform
