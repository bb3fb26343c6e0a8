/*
 * Runs a program as a systemd service of Type=notify and installs or removes its unit. The
 * constructor records the instance. dispatchScmCommands() requires NOTIFY_SOCKET, routes console
 * termination signals to control(ControlStop), runs serviceMain() on a library thread and joins
 * it. serviceMain() reports running, calls run() and reports stopped. State reports go through
 * sd_notify. installService() and removeService() write or delete the unit file that UnitFile
 * describes, and call systemctl only for the system unit folder under a running systemd.
 */
#include <Vorn/Console/SignalThread.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/System/UnhandledException.h>
#include <Vorn/System/UnitFile.h>
#include <Vorn/System/WinService.h>

#include <cstring>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace Vorn::System {

// Set by each constructor; dispatchScmCommands() prefers it over the instance it is called on.
WinService* WinService::m_serviceSingleton = nullptr;

namespace {

// Thrown when NOTIFY_SOCKET is missing (1063), when the unit already exists (1073) and when it
// does not (1060).
constexpr uint32_t kNotStartedAsService = 1063;
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kNoSuchService = 1060;
// The lower bound that setServiceStatusStopping() puts on a stop extension.
constexpr unsigned long kMinimumStopExtensionMs = 5000;
constexpr const char* kSystemUnitFolder = "/etc/systemd/system";

/// systemctl runs only for units in the system's own folder under a running systemd; units
/// written elsewhere (a test folder) are left to whoever reads that folder.
bool manageWithSystemctl(const std::string& folder)
{
    // /run/systemd/system exists only while systemd is the running init. systemctl must also be
    // found on the search path.
    struct stat info {};
    return folder == kSystemUnitFolder && ::stat("/run/systemd/system", &info) == 0 &&
           !Spawner::findExecutable("systemctl").empty();
}

// Runs "systemctl <words...>" and waits for it. A non-zero exit throws Win32Exception 31, naming
// the first word and the exit code.
void systemctl(const std::vector<std::string>& words)
{
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    Spawner::Request request;
    request.argv = argv;
    const int code = Spawner::waitExit(Spawner::instance().spawn(request));
    if (code != 0) {
        throw Win32Exception(31, Vorn::format("systemctl %s failed | exitCode=%d", words.front().c_str(), code));
    }
}

} // namespace

WinService::WinService()
{
    // The last instance constructed wins.
    m_serviceSingleton = this;
}

WinService::~WinService()
{
    // Clears the pointer only when it still names this instance, so destroying an older instance
    // leaves a newer one registered.
    if (m_serviceSingleton == this) {
        m_serviceSingleton = nullptr;
    }
}

void WinService::onPowerEvent(unsigned long, void*) {}

bool WinService::setServiceStatusRunning()
{
    // sd_notify returns more than 0 when the report was sent, 0 when NOTIFY_SOCKET is unset, and a
    // negative errno on failure; each outcome sets m_notifyError.
    const int result = ::sd_notify(0, "READY=1\nSTATUS=Running");
    m_notifyError = result > 0    ? std::string()
                    : result == 0 ? std::string("NOTIFY_SOCKET is not set")
                                  : std::string(std::strerror(-result));
    return result > 0;
}

bool WinService::setServiceStatusStopping(unsigned long waitHint)
{
    // A hint of 0 becomes 5000 ms, which is sent as EXTEND_TIMEOUT_USEC=5000000.
    const unsigned long extension = std::max(waitHint, kMinimumStopExtensionMs);
    ++m_checkPoint;
    return ::sd_notifyf(0, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=%llu",
                        static_cast<unsigned long long>(extension) * 1000ULL) > 0;
}

bool WinService::requestAdditionalStartingTime(unsigned long waitHint, const std::string& status)
{
    // One line each: a line break in the status would start another assignment.
    std::string line = status;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return ::sd_notifyf(0, "STATUS=%s\nEXTEND_TIMEOUT_USEC=%llu", line.c_str(),
                        static_cast<unsigned long long>(waitHint) * 1000ULL) > 0;
}

bool WinService::reportStatus(const std::string& status)
{
    std::string line = status;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return ::sd_notifyf(0, "STATUS=%s", line.c_str()) > 0;
}

bool WinService::setServiceStatusStopped(unsigned long exitCode)
{
    // Sent by serviceMain() after run() returns, with run()'s result.
    return ::sd_notifyf(0, "STATUS=Stopped\nEXIT_STATUS=%lu", exitCode) > 0;
}

uint32_t WinService::control(uint32_t code, uint32_t eventType, void* eventData)
{
    switch (code) {
    case ControlStop:
    case ControlPreShutdown: {
        // The first stop or pre-shutdown control takes the hint, reports stopping and then sets
        // the flag; later ones only call onStopRepeated().
        if (m_stopping.load()) {
            // Stop pending: no further stop report, but the service may act on it.
            onStopRepeated();
            return 0;
        }
        const uint32_t hint = code == ControlStop ? onStop() : onPreShutdown();
        requestAdditionalStoppingTime(hint);
        m_stopping.exchange(true);
        return 0;
    }
    case ControlPowerEvent:
        onPowerEvent(eventType, eventData);
        return 0;
    default:
        // Power events are answered above; every other code gets 120 and calls nothing.
        return CallNotImplemented;
    }
}

void WinService::serviceMain(WinService* service, uint32_t* exitCode)
{
    // A failed running report ends the service with 1, without calling run() and without a stopped
    // report.
    if (service->reportsRunningBeforeRun() && !service->setServiceStatusRunning()) {
        *exitCode = 1;
        return;
    }
    *exitCode = service->run();
    service->setServiceStatusStopped(*exitCode);
}

uint32_t WinService::dispatchScmCommands()
{
    // Checked before any thread starts, so a program launched outside the service manager throws
    // 1063 and leaves nothing running.
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0') {
        throw Win32Exception(kNotStartedAsService, "Not started by the service manager (NOTIFY_SOCKET is not set)");
    }
    WinService* service = m_serviceSingleton != nullptr ? m_serviceSingleton : this;
    // The signal thread must be running before a handler is added to it.
    Console::SignalThread::start();
    // Ctrl+C and a hang-up stop a service as SIGTERM does: dying by them would skip the stop and
    // leave its files behind. SIGQUIT keeps its default, a core for whoever asked for one.
    const int handler = Console::SignalThread::addHandler([service](int controlType) {
        // Returning false for other control types leaves them to their default handling.
        if (controlType != Console::SignalThread::Shutdown && controlType != Console::SignalThread::CtrlC &&
            controlType != Console::SignalThread::Close) {
            return false;
        }
        service->control(ControlStop);
        return true;
    });
    // Written by the service thread and read only after join(), so no lock is needed.
    uint32_t exitCode = 0;
    // The service's body: the platform it runs says for itself whom its start and stop serve.
    std::thread thread = LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-service",
                                              [service, &exitCode] { serviceMain(service, &exitCode); });
    // Blocks until run() has returned and the stopped state is reported; the stop handler stays
    // registered for that whole time.
    thread.join();
    Console::SignalThread::removeHandler(handler);
    return exitCode;
}

void WinService::installService(const std::string& name, const std::string& displayName, const std::string& description,
                                const std::vector<std::string>& arguments, const std::vector<std::string>& dependencies,
                                const std::string& account)
{
    // The unit always runs the executable of the current process.
    UnitFile::Definition definition{name,      displayName,  description, FileSystem::Path::stdExePath().string(),
                                    arguments, dependencies, account};
    const std::string text = UnitFile::text(definition);
    const std::string folder = UnitFile::directory();
    const std::string path = UnitFile::path(name);

    // Written under a temporary name and linked into place, so the unit appears complete or
    // not at all and an existing unit is never replaced.
    std::string temp = path + ".XXXXXX";
    // mkostemp creates the file exclusively with a unique suffix; O_CLOEXEC keeps the descriptor
    // out of the systemctl processes spawned later.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw Win32Exception::lastError(Vorn::format("Can not write service unit | path=%s", path.c_str()));
    }
    // mkostemp creates the file with mode 0600; 0644 makes the unit readable by others. The first
    // error code is kept and the later steps are skipped.
    int writeError = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    if (writeError == 0) {
        writeError = Vorn::detail::writeAll(fd, text.data(), text.size());
    }
    // fsync runs before the link, so the name never points at contents that are not yet on disk.
    if (writeError == 0 && ::fsync(fd) != 0) {
        writeError = errno;
    }
    ::close(fd);
    if (writeError != 0) {
        ::unlink(temp.c_str());
        throw Win32Exception::fromErrno(writeError, Vorn::format("Can not write service unit | path=%s", path.c_str()));
    }
    // Unlike rename, link fails with EEXIST when the path exists, which turns an existing unit
    // into error 1073. The temporary name is removed in every case.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        if (err == EEXIST) {
            throw Win32Exception(kServiceExists, Vorn::format("Service exists | name=%s", name.c_str()));
        }
        throw Win32Exception::fromErrno(err, Vorn::format("Can not write service unit | path=%s", path.c_str()));
    }
    ::unlink(temp.c_str());
    if (manageWithSystemctl(folder)) {
        // The reload comes first so that systemd knows the new file before it is enabled.
        systemctl({"daemon-reload"});
        systemctl({"enable", name + ".service"});
    }
}

void WinService::removeService(const std::string& name)
{
    // An invalid name throws 87 here, before the existence check.
    const std::string path = UnitFile::path(name);
    if (!serviceExists(name)) {
        throw Win32Exception(kNoSuchService, Vorn::format("Service does not exist | name=%s", name.c_str()));
    }
    const bool managed = manageWithSystemctl(UnitFile::directory());
    // The unit is disabled while its file still exists, and systemd is reloaded only after the
    // file is gone.
    if (managed) {
        systemctl({"disable", name + ".service"});
    }
    if (::unlink(path.c_str()) != 0) {
        throw Win32Exception::lastError(Vorn::format("Can not remove service unit | path=%s", path.c_str()));
    }
    if (managed) {
        systemctl({"daemon-reload"});
    }
}

bool WinService::serviceExists(const std::string& name)
{
    std::string path;
    try {
        path = UnitFile::path(name);
    } catch (const Win32Exception&) {
        return false; // no unit can have that name
    }
    struct stat info {};
    // lstat does not follow links, so only a regular file at the path counts, not a symlink.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace Vorn::System
