#include <Vorn/App.h>
#include <Vorn/Format.h>
#include <Vorn/Log/EventLog.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/Platform/Platform.h>
#include <VornPlatform/WinService.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

WinService::WinService(Vorn::App& app, VornPlatform::Config config, VornPlatform::BootSteps steps)
    // Whether -c named the file stays as the command line said: a wrong path is told, not booted
    // on the defaults.
    : m_app(app), m_config{std::move(config.configFile), true, config.configFileGiven}, m_steps(std::move(steps))
{
}

WinService::~WinService() = default;

uint32_t WinService::run()
{
    VornPlatform::Platform* platform = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_platform = std::make_unique<VornPlatform::Platform>(*m_app.serviceLocator(),
                                                              VornPlatform::AppIdentity::of(m_app), m_steps);
        platform = m_platform.get();
        if (m_stopRequested) {
            // Asked before the platform existed: its boot ends at once, as a stop.
            platform->stopBoot();
        }
    }
    if (VornPlatform::CmdApp::stopRequest.exchange(false)) {
        // Asked before the service's own handler was there (installStopHandler): the stop control,
        // told to the service manager as any stop is.
        control(ControlStop);
    }
    // While the boot waits (a PHP worker slow to start), the service manager is told it goes on,
    // up to the wait's own limit and a margin for the rest of the boot; once a stop is asked, that
    // the stop goes on, within the limits of its steps' waits.
    const auto watch = [&](const std::optional<VornPlatform::BootWaits::Report>& wait) {
        if (m_stopping.load()) {
            // As in the run below: only while a stop runs and within its limits.
            const auto deadline = platform->stopDeadline();
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                if (platform->time().steadyTime() < deadline) {
                    requestAdditionalStoppingTime(0);
                }
            } else if (wait && wait->due) {
                // The boot's stop waits for a step to return (a plug-in's init, say): the service
                // manager is told for what, its stop time-out left as it is, so that a step that
                // never returns is ended by it.
                reportStatus("Stopping: the boot waits for " + wait->what);
            }
        } else if (wait && wait->due) {
            if (wait->limit.count() > 0) {
                requestAdditionalStartingTime(static_cast<unsigned long>((wait->left + bootMargin).count()),
                                              "Booting: waiting for " + wait->what);
            } else {
                // A wait without a limit of its own (a step) is left to the unit's TimeoutStartSec.
                reportStatus("Booting: waiting for " + wait->what);
            }
        }
    };
    try {
        if (!platform->start(m_config, watch)) {
            return platform->stoppedWhileBooting() ? (platform->logLost() ? VornPlatform::Platform::lostLogExitCode : 0)
                                                   : 1;
        }
    } catch (const std::exception& e) {
        // Failures before the boot steps: no platform log may exist yet to tell of them.
        reportStartFailure(e.what());
        return 1;
    }
    bool stopRequested = false;
    {
        // A stop that came before the platform existed was not posted to it.
        std::lock_guard lock(m_mutex);
        stopRequested = m_stopRequested;
        if (stopRequested) {
            platform->stopAsync();
        }
    }
    // Ready only now that the boot is done: the units that wait for the host start on this report.
    // A host already stopping is not reported ready at all.
    const bool notReported = !stopRequested && !setServiceStatusRunning();
    if (notReported) {
        // The service manager would wait for the report until its time-out: stop instead, saying why.
        const char* socket = std::getenv("NOTIFY_SOCKET");
        platform->stopAsync(Vorn::format("Readiness could not be reported to the service manager; the platform "
                                         "stops | notifySocket=%s | error=%s",
                                         socket != nullptr ? socket : "", notifyError().c_str()));
    }
    while (platform->running()) {
        if (m_stopping.load() && platform->time().steadyTime() < platform->stopDeadline()) {
            // Every report extends the service manager's stop time-out while the steps stop,
            // but only until the limits of all their waits are spent: past them, the service
            // manager's own time-out applies.
            requestAdditionalStoppingTime(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (notReported) {
        return 1;
    }
    return platform->logLost() ? VornPlatform::Platform::lostLogExitCode : 0;
}

uint32_t WinService::onStop()
{
    std::lock_guard lock(m_mutex);
    m_stopRequested = true;
    if (m_platform) {
        m_platform->stopAsync();
    }
    return 0;
}

uint32_t WinService::onPreShutdown()
{
    return onStop();
}

void WinService::onStopRepeated()
{
    std::lock_guard lock(m_mutex);
    if (m_platform && m_platform->endBootAtOnce()) {
        setServiceStatusStopped(VornPlatform::Platform::endedAtOnceExitCode);
        std::fflush(nullptr);
        std::_Exit(VornPlatform::Platform::endedAtOnceExitCode);
    }
}

void WinService::reportStartFailure(const std::string& error)
{
    Vorn::Log::EventLog eventLog;
    eventLog.setEventSource(m_app.appName());
    eventLog.report(Vorn::Log::EventLog::Type::Error,
                    Vorn::format("Application failed to start.\n\nError: %s", error.c_str()));
}
