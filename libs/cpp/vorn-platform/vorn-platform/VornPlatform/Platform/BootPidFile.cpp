#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/NamedLock.h>
#include <VornPlatform/Platform/BootPidFile.h>
#include <VornPlatform/Platform/PidFile.h>

#include <filesystem>

namespace VornPlatform {

namespace {

/// The lock every run on one data path holds, whatever installation, user environment or lock
/// folder it comes from: a file inside the data path itself, so that every run that could share
/// the PID file meets it.
std::unique_ptr<Vorn::System::NamedLock> dataPathLock(const std::string& dataPath)
{
    std::filesystem::create_directories(dataPath);
    return std::make_unique<Vorn::System::NamedLock>(BootPidFile::dataPathLockName, dataPath);
}

} // namespace

BootPidFile::BootPidFile(Vorn::ServiceLocator& locator) : BootStep("CrashCheck"), m_locator(locator) {}

BootPidFile::~BootPidFile() = default;

void BootPidFile::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<Vorn::Log::ILog>();
    const auto config = locator.get<Vorn::Config::Config>();
    auto pidFile = std::make_shared<PidFile>(config);
    std::string dataPath;
    std::unique_ptr<Vorn::System::NamedLock> lock;
    // What the warning names when a step fails before the PID file has its path: the data path,
    // then its lock file (a link planted in its place, say).
    std::string failedPath;
    try {
        // Another run on the same data path (another installation, its own single-instance lock)
        // owns the PID file: it is neither taken for a crash nor replaced, and this boot ends.
        dataPath = config->node("platform")->value<std::string>("dataPath");
        failedPath = dataPath;
        lock = dataPathLock(dataPath);
        failedPath = lock->path();
        if (lock->tryLock()) {
            if (pidFile->open("starting")) {
                log->warning("The service did not shut down correctly the last time");
            }
            log->notice(Vorn::format("PID file created | path=%s", pidFile->path().c_str()));
        }
    } catch (const std::exception& e) {
        const std::string path = pidFile->path().empty() ? failedPath : pidFile->path();
        log->warning(Vorn::format("Error while creating the PID file | path=%s | error=%s", path.c_str(), e.what()));
        throw;
    }
    if (!lock->locked()) {
        throw Vorn::GenericException(
            Vorn::format("The application is already running | dataPath=%s", dataPath.c_str()));
    }
    // Registered only when open: the platform's stop sets the state of a registered file.
    m_dataPathLock = std::move(lock);
    m_pidFile = pidFile;
    locator.add<PidFile>(pidFile);
}

void BootPidFile::stop()
{
    Vorn::ServiceLocator& locator = m_locator;
    if (m_pidFile) {
        if (const std::string error = m_pidFile->close(); !error.empty()) {
            locator.get<Vorn::Log::ILog>()->warning(Vorn::format(
                "Error while deleting the PID file | path=%s | error=%s", m_pidFile->path().c_str(), error.c_str()));
        }
    }
    {
        std::lock_guard lock(locator.mutex());
        locator.remove<PidFile>();
    }
    m_pidFile.reset();
    // Released only once the file is gone: the next run on this data path finds none.
    m_dataPathLock.reset();
}

} // namespace VornPlatform
