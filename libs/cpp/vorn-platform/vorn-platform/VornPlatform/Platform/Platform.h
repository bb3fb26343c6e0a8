#pragma once

#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/BootSteps.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Vorn {
class ServiceLocator;
class TimeSource;
} // namespace Vorn
namespace Vorn::Async {
class ActiveObjectHelper;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::System {
class NamedLock;
}
namespace VornPlatform::PlatformLog {
class PlatformLog;
}

namespace VornPlatform {

/// The platform: prepares the ground (job, logs, thread pool, single-instance lock), then starts
/// its boot steps in order on its own thread, and stops them in reverse order. Start and stop run
/// one after the other on that thread; only the running flag is read from other threads.
class Platform {
public:
    /// The steps register the platform's parts in `locator`, the application's; `app` names the
    /// program in the log, the single-instance lock and the steps. `time` (the system's clocks
    /// when none) times the boot, the uptime and the stop, and the thread pool's stop limit.
    Platform(Vorn::ServiceLocator& locator, AppIdentity app, BootSteps steps = BootSteps::standard(),
             std::shared_ptr<Vorn::TimeSource> time = nullptr);
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    /// Stops a platform that is still running, then ends its thread.
    ~Platform();

    /// What the boot's watch tells its caller every moment while the boot runs: the wait under
    /// way, if any (BootWaits::Report, whose `due` says a record of it was logged now).
    using BootWatch = std::function<void(const std::optional<BootWaits::Report>& wait)>;

    /// Boots on the platform's thread and waits: false when another instance runs, a step
    /// failed, or a stop came during the boot (stoppedWhileBooting()); the steps already started
    /// are stopped again. Meanwhile the calling thread logs what the boot waits for as it begins
    /// and every BootWaits::recordPeriod, and calls `watch` (when given) every 250 ms. Exceptions
    /// before the steps reach the caller.
    bool start(const Config& config, const BootWatch& watch = {});
    /// True once a stop ended the boot (stopBoot(), stopAsync()): the host stopped as asked,
    /// its stop recorded as any stop's is.
    bool stoppedWhileBooting() const { return m_stoppedWhileBooting.load(); }
    /// Ends the boot under way: its current wait at once, its remaining steps not started, those
    /// started stopped. From any thread; after the boot it changes nothing.
    void stopBoot();
    /// A stop request after stopBoot() while the boot has not returned yet (a plug-in's init or
    /// start that does not return holds it): logs that the process ends at once, naming what the
    /// boot waits for, removes the PID file and flushes the log, and returns true; the caller then
    /// ends the process. Otherwise it does nothing and returns false. From any thread.
    bool endBootAtOnce();
    /// The exit code of a process ended by endBootAtOnce(): what the boot started was not stopped.
    static constexpr int endedAtOnceExitCode = 1;
    /// Posts the stop and returns; a platform that is not running ignores it. During the boot it
    /// also ends the boot (stopBoot()).
    void stopAsync();
    /// As stopAsync(), for a failure: `failure` is logged as an Error once the shutdown log has
    /// begun, so the boot log and (in service mode) standard output tell why the platform stops.
    void stopAsync(std::string failure);
    /// True from the first boot step until the stop has finished.
    bool running() const { return m_running.load(); }
    /// True once a stop ended with records its log file could not take (a full disk, say): the
    /// host then exits with lostLogExitCode, not 0.
    bool logLost() const { return m_logLost.load(); }
    static constexpr int lostLogExitCode = 2;
    /// Waits at most `timeout`, less when the platform stops running or wake() is called.
    void waitFor(std::chrono::milliseconds timeout);
    /// Ends the current and the next waitFor at once.
    void wake();
    /// When the running stop will have spent the limits its steps state (stopBudget()); the
    /// latest time point while no stop runs.
    std::chrono::steady_clock::time_point stopDeadline() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_stopDeadline.load()));
    }

    /// The clock of stopDeadline().
    const Vorn::TimeSource& time() const { return *m_time; }
    /// The service locator the steps register in.
    Vorn::ServiceLocator& locator() const { return m_locator; }
    /// "Global\VornPlatform.singleton." and the MD5 of the application's name, "|" and path.
    static std::string singleInstanceName(const AppIdentity& app);

private:
    bool startBody(const Config& config);
    /// `bootFailure`: why the boot stopped, logged once the shutdown section began, so that the boot
    /// log holds it also when the boot failed after the log had left the file.
    void stopBody(const std::string& failure = {});
    void raiseStateChanged(int state);
    /// Undoes what start prepared before the steps, when it gives up there.
    void releaseGround();
    std::string versionText() const;

    Vorn::ServiceLocator& m_locator;
    const AppIdentity m_app;
    BootSteps m_steps;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    std::shared_ptr<PlatformLog::PlatformLog> m_log;
    std::shared_ptr<Vorn::Log::ILog> m_eventLog;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::chrono::steady_clock::time_point m_startTime;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_logLost{false};
    std::atomic<bool> m_stoppedWhileBooting{false};
    const std::shared_ptr<BootWaits> m_bootWaits;
    /// The log the boot's watch writes to, from the thread that called start(): set while the boot runs.
    Vorn::Mutex m_bootLogMutex;
    std::shared_ptr<Vorn::Log::ILog> m_bootLog VORN_GUARDED_BY(m_bootLogMutex);
    std::atomic<std::chrono::steady_clock::rep> m_stopDeadline{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    Vorn::Mutex m_waitMutex;
    std::condition_variable m_waitCondition;
    bool m_woken VORN_GUARDED_BY(m_waitMutex) = false;
    std::unique_ptr<Vorn::System::NamedLock> m_singleInstance;
    std::vector<std::unique_ptr<BootStep>> m_started;
    /// [threads] "stopLimit", read once the steps have started (null until then).
    std::optional<std::chrono::milliseconds> m_threadsStopLimit;
    // Last: its thread ends before the members its tasks use.
    std::unique_ptr<Vorn::Async::ActiveObjectHelper> m_active;
};

} // namespace VornPlatform
