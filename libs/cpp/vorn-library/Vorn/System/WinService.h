#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// A program that runs as a service of the system's service manager (a systemd unit of
/// Type=notify). The program derives one class, creates one instance and calls
/// dispatchScmCommands() on its main thread; the base class reports the service's state
/// (sd_notify) and turns SIGTERM, SIGINT and SIGHUP into the stop control.
class VORN_API WinService {
public:
    /// Control codes and results, numbered as the service manager numbers them.
    static constexpr uint32_t ControlStop = 1;
    static constexpr uint32_t ControlPowerEvent = 13;
    static constexpr uint32_t ControlPreShutdown = 15;
    static constexpr uint32_t CallNotImplemented = 120;

    WinService();
    WinService(const WinService&) = delete;
    WinService& operator=(const WinService&) = delete;
    virtual ~WinService();

    /// Runs the service: starts the service thread, which reports running (unless the service
    /// reports it itself, see reportsRunningBeforeRun()), calls run() and reports stopped with its
    /// result; meanwhile SIGTERM, SIGINT or SIGHUP (through the console signal thread) delivers the
    /// stop control. Returns run()'s result once the stopped state is reported, or 1 without calling run() when
    /// the running report cannot be sent. Outside the service
    /// manager (no NOTIFY_SOCKET) it throws Win32Exception 1063.
    uint32_t dispatchScmCommands();

    /// Delivers a control as the service manager does: stop and pre-shutdown ask onStop() or
    /// onPreShutdown() for a wait hint, report stop pending with it and set m_stopping (only the
    /// first of them; a later one calls onStopRepeated() and reports nothing); a power event calls
    /// onPowerEvent; anything else returns 120 and calls nothing.
    uint32_t control(uint32_t code, uint32_t eventType = 0, void* eventData = nullptr);

    /// Writes the unit file of a service that runs this executable with the arguments, then,
    /// when the unit goes to the system's unit folder of a running systemd, reloads systemd and
    /// enables the unit. An existing unit throws Win32Exception 1073; invalid values 87 (see
    /// UnitFile); a folder that cannot be written the errno's code.
    static void installService(const std::string& name, const std::string& displayName, const std::string& description,
                               const std::vector<std::string>& arguments, const std::vector<std::string>& dependencies,
                               const std::string& account);
    /// Disables (with systemd, as above) and removes the unit; a missing unit throws 1060.
    static void removeService(const std::string& name);
    /// Whether the unit file exists.
    static bool serviceExists(const std::string& name);

protected:
    /// The service body; its result is the exit code.
    virtual uint32_t run() = 0;
    /// Wait hints in milliseconds.
    virtual uint32_t onStop() = 0;
    virtual uint32_t onPreShutdown() = 0;
    virtual void onPowerEvent(unsigned long eventType, void* eventData);
    /// A stop or pre-shutdown control while the stop is pending already (a second SIGTERM, say):
    /// nothing by default.
    virtual void onStopRepeated() {}
    /// Whether the service thread reports running before it calls run(). A service that is ready
    /// only after work of its own answers false and calls setServiceStatusRunning() from run() once
    /// it is: the service manager starts the units that wait for it on that report.
    virtual bool reportsRunningBeforeRun() const { return true; }

    /// "READY=1", "STATUS=Running". False when it could not be delivered; notifyError() says why.
    bool setServiceStatusRunning();
    /// Why the last report of setServiceStatusRunning() was not delivered; empty after one that was.
    const std::string& notifyError() const { return m_notifyError; }
    /// "STOPPING=1", "STATUS=Stopping" and EXTEND_TIMEOUT_USEC with the hint, at least 5 s, so
    /// that a hint of 0 never ends the stop at once.
    bool setServiceStatusStopping(unsigned long waitHint);
    bool requestAdditionalStoppingTime(unsigned long waitHint) { return setServiceStatusStopping(waitHint); }
    /// "EXTEND_TIMEOUT_USEC" with `waitHint` and "STATUS=<status>" while the service starts: the
    /// service manager waits that much longer from now before it gives the start up.
    bool requestAdditionalStartingTime(unsigned long waitHint, const std::string& status);
    /// "STATUS=<status>" alone: what the service does, its time-outs as they are.
    bool reportStatus(const std::string& status);
    /// "STATUS=Stopped", "EXIT_STATUS=<exitCode>".
    bool setServiceStatusStopped(unsigned long exitCode);

    /// The check point of the next stop-pending report, 1, 2, 3...
    uint32_t m_checkPoint = 1;
    std::atomic<bool> m_stopping{false};

private:
    std::string m_notifyError;

    static void serviceMain(WinService* service, uint32_t* exitCode);

    static WinService* m_serviceSingleton;
};

} // namespace Vorn::System
