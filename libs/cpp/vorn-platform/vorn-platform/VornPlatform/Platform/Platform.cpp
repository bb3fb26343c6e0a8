#include <Vorn/Async/ActiveObjectHelper.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Log/EventLog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/NoFactoryException.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Security/Hash/Md5.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/Job.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/NamedLock.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Platform/HostThreads.h>
#include <VornPlatform/Platform/PidFile.h>
#include <VornPlatform/Platform/Platform.h>
#include <VornPlatform/Platform/StopLimit.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <clocale>
#include <cstdlib>
#include <future>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

namespace VornPlatform {

namespace {

constexpr int32_t platformSubsystem = 1001;
/// Killed programs hand their children on at once; this bounds only a process slow to exit.
constexpr std::chrono::milliseconds adoptedProgramsStopLimit(1000);

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

/// The environment's character set as a Windows code-page number: 65001 for UTF-8 (and plain
/// ASCII, which is a subset), 0 for anything else.
int codePage()
{
    const locale_t environment = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (environment == static_cast<locale_t>(0)) {
        return 65001;
    }
    const std::string codeset = ::nl_langinfo_l(CODESET, environment);
    ::freelocale(environment);
    return codeset == "UTF-8" || codeset == "ANSI_X3.4-1968" ? 65001 : 0;
}

/// The environment's LC_CTYPE name.
std::string localeName()
{
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return "C";
}

/// Clears the running flag however the stop body ends.
struct ClearOnExit {
    std::atomic<bool>& flag;
    Platform& platform;
    ~ClearOnExit()
    {
        flag = false;
        platform.wake();
    }
};

} // namespace

Platform::Platform(Vorn::ServiceLocator& locator, AppIdentity app, BootSteps steps,
                   std::shared_ptr<Vorn::TimeSource> time)
    : m_locator(locator), m_app(std::move(app)), m_steps(std::move(steps)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_bootWaits(std::make_shared<BootWaits>()),
      // The platform's thread runs the start and the stop, each as the host; outside them it serves
      // nobody in particular, like the host's other threads.
      m_active(std::make_unique<Vorn::Async::ActiveObjectHelper>(std::make_shared<Vorn::Log::LogNull>(),
                                                                 Vorn::Platform::Caller::unknown()))
{
}

Platform::~Platform()
{
    if (m_running) {
        try {
            m_active->async([this] { stopBody(); }).get();
        } catch (...) {
        }
    }
    m_active.reset();
    // Steps still listed were never stopped; they release what they hold themselves.
    while (!m_started.empty()) {
        m_started.pop_back();
    }
    m_threads.reset();
    m_log.reset();
}

std::string Platform::singleInstanceName(const AppIdentity& app)
{
    return "Global\\VornPlatform.singleton." +
           Vorn::Security::Hash::Md5().add(app.name + "|" + app.path).hash().toHex();
}

std::string Platform::versionText() const
{
    return m_app.version.toString(false, true, '.', '-');
}

bool Platform::start(const Config& config, const BootWatch& watch)
{
    std::future<bool> booted = m_active->async([this, config] { return startBody(config); });
    // The boot's thread may wait long (a PHP worker slow to start): this one says for what, and
    // tells whoever started the host that the boot goes on.
    while (booted.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
        std::optional<BootWaits::Report> wait = m_bootWaits->report(m_time->steadyTime(), BootWaits::recordPeriod);
        if (wait && wait->due) {
            std::shared_ptr<Vorn::Log::ILog> log;
            {
                Vorn::MutexLock lock(m_bootLogMutex);
                log = m_bootLog;
            }
            if (log) {
                // Info: the console shows it, and so does the running log's default level once the
                // boot log has handed over.
                log->info(BootWaits::record(*wait));
            }
        }
        if (watch) {
            watch(wait);
        }
    }
    {
        Vorn::MutexLock lock(m_bootLogMutex);
        m_bootLog.reset();
    }
    return booted.get();
}

void Platform::stopBoot()
{
    const bool first = !m_bootWaits->stopped() && !m_bootWaits->finished();
    m_bootWaits->stop();
    if (!first) {
        return;
    }
    std::shared_ptr<Vorn::Log::ILog> log;
    {
        Vorn::MutexLock lock(m_bootLogMutex);
        log = m_bootLog;
    }
    if (log) {
        // Info: where the console and the running log show it. What waits on a peer ends at once;
        // a step's own code (a plug-in's init) only when it returns.
        const std::optional<BootWaits::Report> wait = m_bootWaits->current(m_time->steadyTime());
        log->info(Vorn::format("Stop requested during the boot: the boot ends once the step under way returns; a "
                               "second stop request ends the process at once | waitsFor=%s",
                               wait ? wait->what.c_str() : "-"));
    }
}

bool Platform::endBootAtOnce()
{
    if (!m_bootWaits->stopped() || m_bootWaits->finished()) {
        return false;
    }
    std::shared_ptr<Vorn::Log::ILog> log;
    {
        Vorn::MutexLock lock(m_bootLogMutex);
        log = m_bootLog;
    }
    const std::optional<BootWaits::Report> wait = m_bootWaits->current(m_time->steadyTime());
    if (log) {
        log->error(Vorn::format(
            "Boot stop held by a step that does not return: a second stop request ends the process at once, "
            "without stopping what the boot started | waitsFor=%s | waited=%llds",
            wait ? wait->what.c_str() : "-",
            wait ? static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait->waited).count())
                 : 0LL));
    }
    try {
        if (locator().has<PidFile>()) {
            if (const std::string error = locator().get<PidFile>()->close(); !error.empty() && log) {
                log->error("PID file could not be removed | error=" + error);
            }
        }
    } catch (const std::exception&) {
        // No PID file to remove: the boot had not written it.
    }
    // The boot's own log (m_log, which the stop may reset meanwhile), held by the copy taken above.
    if (const auto platformLog = std::dynamic_pointer_cast<PlatformLog::PlatformLog>(log)) {
        // Written out on a thread of its own: a log writer that does not take it within a moment
        // does not hold the end.
        const auto written = std::make_shared<std::promise<void>>();
        std::future<void> done = written->get_future();
        Vorn::System::LibraryThread::start(Vorn::Platform::Caller::inProcess(), "", [log = platformLog, written] {
            try {
                log->flush().get();
            } catch (...) {
            }
            written->set_value();
        }).detach();
        done.wait_for(std::chrono::seconds(2));
    }
    return true;
}

void Platform::waitFor(std::chrono::milliseconds timeout)
{
    Vorn::MutexLock lock(m_waitMutex);
    m_waitCondition.wait_for(lock.native(), timeout,
                             [this]() VORN_REQUIRES(m_waitMutex) { return m_woken || !m_running.load(); });
    m_woken = false;
}

void Platform::wake()
{
    {
        const Vorn::MutexLock lock(m_waitMutex);
        m_woken = true;
    }
    m_waitCondition.notify_all();
}

void Platform::stopAsync()
{
    stopBoot();
    m_active->asyncNoFuture([this] { stopBody(); });
}

void Platform::stopAsync(std::string failure)
{
    m_active->asyncNoFuture([this, failure = std::move(failure)] { stopBody(failure); });
}

bool Platform::startBody(const Config& config)
{
    Vorn::Log::ThreadContext context(platformSubsystem);
    // The boot is the host's own work: what its steps open is the host's.
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    if (m_running) {
        return false;
    }
    m_startTime = m_time->steadyTime();

    // Children started from here on die with the host.
    Vorn::System::Job job;
    job.create();
    job.assignProcess(::getpid());
    job.release();

    auto eventLog = std::make_shared<Vorn::Log::EventLog>();
    eventLog->setEventSource(m_app.name);
    m_eventLog = eventLog;
    PlatformLog::Config logConfig;
    logConfig.consoleOutput = !config.winServiceMode;
    // A service's standard output is the journal: without a log writer it is where the log goes.
    logConfig.plainOutputWithoutWriter = config.winServiceMode;
    m_log = std::make_shared<PlatformLog::PlatformLog>(m_eventLog, logConfig);
    m_log->addSubsystem(platformSubsystem, "Platform");
    m_log->addSubsystem(Messaging::Broker::Manager::logSubsystem, "Broker");
    locator().add<PlatformLog::PlatformLog>(m_log);
    locator().add<Vorn::Log::ILog>(m_log);

    Vorn::Async::Threads::Options poolOptions = hostThreadOptions();
    poolOptions.idleTimeout = std::chrono::milliseconds(300000);
    poolOptions.time = m_time;
    m_threads = std::make_shared<Vorn::Async::Threads::Manager>(m_log, poolOptions);
    // The stop's waits mark there what they gave up on, so that no later one waits for it again.
    locator().add<Vorn::Async::Threads::Manager>(m_threads);

    const std::shared_ptr<Vorn::Log::ILog> report = config.winServiceMode ? m_eventLog : m_log;
    try {
        m_singleInstance = std::make_unique<Vorn::System::NamedLock>(singleInstanceName(m_app));
        if (!m_singleInstance->tryLock()) {
            report->error("The application is already running");
            releaseGround();
            return false;
        }
    } catch (const std::exception& e) {
        // A lock folder someone else made (another user's /tmp/vorn-<uid>, say): the platform did
        // not start, as when another copy holds the lock.
        report->error(
            Vorn::format("The single-instance lock cannot be taken; the platform does not start | error=%s", e.what()));
        releaseGround();
        return false;
    }

    m_log->info(std::string(63, '='));
    m_log->info(Vorn::format("%s booting | version=%s | hostname=%s | codePage=%d | locale=%s", m_app.name.c_str(),
                             versionText().c_str(), hostName().c_str(), codePage(), localeName().c_str()));
    m_running = true;
    locator().add<BootWaits>(m_bootWaits);
    {
        Vorn::MutexLock lock(m_bootLogMutex);
        m_bootLog = m_log;
    }

    std::vector<std::unique_ptr<BootStep>> pending;
    // A stop during the boot: the steps not started are dropped and those started stop as in any
    // stop, which records it (the boot log's shutdown section, the PID file's removal).
    const auto endBootByStop = [&](const std::string step) {
        m_bootWaits->finish();
        // Info: the console shows it, also once the boot log has handed over to the standard log.
        m_log->info(Vorn::format("Boot stopped by a stop request | step=%s", step.c_str()));
        while (!pending.empty()) {
            pending.pop_back();
        }
        m_stoppedWhileBooting = true;
        stopBody();
    };
    const auto failBoot = [&](const std::exception& e) {
        m_bootWaits->finish();
        m_eventLog->error(Vorn::format("Application failed to start.                        See the app log or the "
                                       "boot log in application's data folder for details.\n\nError: %s",
                                       e.what()));
        // The failed step and those after it were never started: gone before the others stop.
        while (!pending.empty()) {
            pending.pop_back();
        }
        stopBody(Vorn::format("Application failed to start.\n\nError: %s", e.what()));
    };
    try {
        const BootContext bootContext{config, m_threads, *this, m_locator, m_app};
        for (const BootSteps::Entry& entry : m_steps.entries()) {
            pending.push_back(entry.factory(bootContext));
        }
        for (auto& step : pending) {
            if (m_bootWaits->stopped()) {
                endBootByStop(step->name());
                return false;
            }
            m_log->notice(Vorn::format("Starting %s", step->name().c_str()));
            try {
                // A step that lasts (a plug-in's init, say) is logged every period as what the
                // boot waits for; the waits inside it with a limit of their own, as they begin.
                const BootWaits::Wait stepWait =
                    m_bootWaits->begin("boot step " + step->name(), m_time->steadyTime(), std::chrono::milliseconds(0));
                step->start();
            } catch (const std::exception& e) {
                if (!m_bootWaits->stopped()) {
                    throw;
                }
                // Its wait was ended by the stop (or it failed meanwhile): the stop is what happened.
                m_log->info(
                    Vorn::format("Boot step ended by the stop | name=%s | error=%s", step->name().c_str(), e.what()));
                endBootByStop(step->name());
                return false;
            }
            m_started.push_back(std::move(step));
        }
        if (m_bootWaits->stopped()) {
            endBootByStop("-");
            return false;
        }
        m_bootWaits->finish();
        // The pool's stop limit is the platform's own: read at boot like the steps' limits, so a
        // value the reader refuses stops the boot, not the stop.
        m_threadsStopLimit = configuredStopLimit(m_locator, "threads", "stopLimit", defaultThreadsStopLimit);
    } catch (const std::exception& e) {
        failBoot(e);
        return false;
    }

    try {
        if (locator().has<PidFile>()) {
            locator().get<PidFile>()->setState("started");
        }
        raiseStateChanged(Vorn::Platform::Proxy::Events::PlatformStateChanged::Started);
    } catch (const std::exception& e) {
        // Every step started, but the boot cannot be told (a full disk under the PID file, say): it
        // fails as a step's start does, and says why where a step's failure is said.
        failBoot(e);
        return false;
    }
    const auto bootTime = std::chrono::duration_cast<std::chrono::seconds>(m_time->steadyTime() - m_startTime);
    m_log->info(Vorn::format("%s booted | time=%llds", m_app.name.c_str(), static_cast<long long>(bootTime.count())));
    return true;
}

void Platform::stopBody(const std::string& failure)
{
    Vorn::Log::ThreadContext context(platformSubsystem);
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    if (!m_running) {
        return;
    }
    // Whatever fails below, the console and service loops must see the platform stopped.
    const ClearOnExit clearRunning{m_running, *this};
    // A stop has few lines and each tells how far it came: none is held back on the console.
    m_log->setConsoleThrottled(false);

    // Each part of the stop runs whatever an earlier one threw; a failure is logged as
    // "<failure> | error=<what>".
    const auto guarded = [this](Vorn::Log::Level level, const std::string& failure, const auto& part) {
        std::string error;
        try {
            part();
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
        m_log->write(level, failure + " | error=" + error);
    };
    using Vorn::Log::Level;
    const auto stoppingStart = m_time->steadyTime();
    // The stop counts from here and its deadline holds before any step begins to stop: a step
    // that hangs there (a log writer that never returns, say) must not stretch the stop without
    // end. Read while the configuration is still registered; its step stops with the others.
    std::chrono::milliseconds threadsLimit = defaultThreadsStopLimit;
    guarded(Level::Error, "Stop limits could not be read, the defaults apply", [&] {
        threadsLimit = m_threadsStopLimit
                           ? *m_threadsStopLimit
                           : configuredStopLimit(m_locator, "threads", "stopLimit", defaultThreadsStopLimit);
        // Each limit fits the clock, their sum may not: a budget beyond it is no deadline.
        const auto budget = stopBudget(m_started, threadsLimit);
        m_stopDeadline = budget < std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::time_point::max() - stoppingStart)
                             ? (stoppingStart + budget).time_since_epoch().count()
                             : std::chrono::steady_clock::time_point::max().time_since_epoch().count();
    });
    for (auto step = m_started.rbegin(); step != m_started.rend(); ++step) {
        guarded(Level::Error, "Boot step failed to begin the stop | name=" + (*step)->name(),
                [&] { (*step)->beginStop(); });
    }
    if (!failure.empty()) {
        // Under systemd the journal shows why the service did not start or stops, however early.
        m_log->errorAlsoToStandardOutput(failure);
    }
    guarded(Level::Error, "Platform state event failed",
            [this] { raiseStateChanged(Vorn::Platform::Proxy::Events::PlatformStateChanged::Stopping); });
    guarded(Level::Warning, "Error while writing the PID file", [this] {
        if (locator().has<PidFile>()) {
            locator().get<PidFile>()->setState("stopping");
        }
    });

    const auto hours = std::chrono::duration_cast<std::chrono::hours>(m_time->steadyTime() - m_startTime).count();
    m_log->info(Vorn::format("%s stopping | version=%s | uptime=%d days %d hours", m_app.name.c_str(),
                             versionText().c_str(), static_cast<int>(hours / 24), static_cast<int>(hours % 24)));

    while (!m_started.empty()) {
        std::unique_ptr<BootStep> step = std::move(m_started.back());
        m_started.pop_back();
        m_log->notice(Vorn::format("Stopping %s", step->name().c_str()));
        // One step's failure must not keep the others running.
        guarded(Level::Error, "Boot step failed to stop | name=" + step->name(), [&] { step->stop(); });
        step.reset();
    }

    guarded(Level::Error, "Platform stop failed | step=adopted programs", [this] {
        // What the host's children (PHP workers and the programs they ran) left running ends with
        // the host, also in a session of its own, out of reach of the process groups the steps ended.
        if (const int ended = Vorn::System::OrphanReaper::endAdopted(adoptedProgramsStopLimit); ended > 0) {
            m_log->info(Vorn::format("Programs the host's children left running were ended | count=%d", ended));
        }
    });
    guarded(Level::Error, "Platform stop failed | step=thread pool", [this, threadsLimit] {
        if (!m_threads->stop(threadsLimit)) {
            // Its busy threads run on in code that stays loaded; the pool must outlive them, so
            // it is kept until the process ends.
            static auto* const abandoned = new std::vector<std::shared_ptr<Vorn::Async::Threads::Manager>>();
            abandoned->push_back(m_threads);
        }
        m_threads.reset();
    });
    guarded(Level::Error, "Platform stop failed | step=service locator", [this] { locator().clear(); });
    m_singleInstance.reset();

    const auto stoppingTime = std::chrono::duration_cast<std::chrono::seconds>(m_time->steadyTime() - stoppingStart);
    m_log->info(Vorn::format("%s stopped | stoppingTime=%llds", m_app.name.c_str(),
                             static_cast<long long>(stoppingTime.count())));
    m_log->flush().get();
    m_logLost = m_log->lostCount() > 0;
    m_log.reset();
}

void Platform::raiseStateChanged(int state)
{
    std::shared_ptr<Vorn::Events::IManager> events;
    try {
        events = locator().get<Vorn::Events::IManager>();
    } catch (const Vorn::NoFactoryException&) {
        return;
    }
    events->raise(Vorn::Platform::Proxy::Events::PlatformStateChanged(
        static_cast<Vorn::Platform::Proxy::Events::PlatformStateChanged::State>(state)));
}

void Platform::releaseGround()
{
    m_singleInstance.reset();
    m_threads->stop();
    m_threads.reset();
    {
        std::lock_guard lock(locator().mutex());
        locator().remove<Vorn::Log::ILog>();
        locator().remove<PlatformLog::PlatformLog>();
        locator().remove<Vorn::Async::Threads::Manager>();
    }
    m_log->flush().get();
    m_log.reset();
}

} // namespace VornPlatform
