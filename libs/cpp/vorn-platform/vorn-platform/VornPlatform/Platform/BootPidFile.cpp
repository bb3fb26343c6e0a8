#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootPidFile.h>
#include <VornPlatform/Platform/DataPathLock.h>
#include <VornPlatform/Platform/PidFile.h>

namespace VornPlatform {

BootPidFile::BootPidFile(Vorn::ServiceLocator& locator) : BootStep("CrashCheck"), m_locator(locator) {}

BootPidFile::~BootPidFile() = default;

void BootPidFile::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<Vorn::Log::ILog>();
    const auto config = locator.get<Vorn::Config::Config>();
    auto pidFile = std::make_shared<PidFile>(config);
    // Another run on the same data path (another installation, its own single-instance lock) owns
    // the PID file: it is neither taken for a crash nor replaced, and this boot ends. The boot log's
    // step has taken the lock already, before it wrote into the data path.
    const std::string dataPath = config->node("platform")->value<std::string>("dataPath");
    std::shared_ptr<DataPathLock> lock = DataPathLock::acquire(locator, dataPath);
    try {
        if (pidFile->open("starting")) {
            log->warning("The service did not shut down correctly the last time");
        }
        log->notice(Vorn::format("PID file created | path=%s", pidFile->path().c_str()));
    } catch (const std::exception& e) {
        const std::string path = pidFile->path().empty() ? dataPath : pidFile->path();
        log->warning(Vorn::format("Error while creating the PID file | path=%s | error=%s", path.c_str(), e.what()));
        throw;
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
    DataPathLock::release(locator);
}

} // namespace VornPlatform
