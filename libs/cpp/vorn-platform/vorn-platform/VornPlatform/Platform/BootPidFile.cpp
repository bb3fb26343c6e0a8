#include <Vorn/App.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LoggingRootDirectory.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootPidFile.h>
#include <VornPlatform/Platform/PidFile.h>

namespace VornPlatform {

using Vorn::Log::relativeSourceFile;

BootPidFile::BootPidFile() : BootStep("CrashCheck") {}

BootPidFile::~BootPidFile() = default;

void BootPidFile::start()
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
    const auto log = locator.get<Vorn::Log::ILog>();
    auto pidFile = std::make_shared<PidFile>(locator.get<Vorn::Config::Config>());
    try {
        if (pidFile->open("starting")) {
            log->warning("The service did not shut down correctly the last time", {}, Vorn::Log::DataType::None,
                         relativeSourceFile(__FILE__), __LINE__);
        }
        log->notice(Vorn::format("PID file created | path=%s", pidFile->path().c_str()), {},
                    Vorn::Log::DataType::None, relativeSourceFile(__FILE__), __LINE__);
    } catch (const std::exception& e) {
        log->warning(Vorn::format("Error while creating the PID file | path=%s | error=%s", pidFile->path().c_str(),
                                  e.what()),
                     {}, Vorn::Log::DataType::None, relativeSourceFile(__FILE__), __LINE__);
        throw;
    }
    // Registered only when open: the platform's stop sets the state of a registered file.
    m_pidFile = pidFile;
    locator.add<PidFile>(pidFile);
}

void BootPidFile::stop()
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
    if (m_pidFile) {
        if (const std::string error = m_pidFile->close(); !error.empty()) {
            locator.get<Vorn::Log::ILog>()->warning(
                Vorn::format("Error while deleting the PID file | path=%s | error=%s", m_pidFile->path().c_str(),
                             error.c_str()),
                {}, Vorn::Log::DataType::None, relativeSourceFile(__FILE__), __LINE__);
        }
    }
    {
        std::lock_guard lock(locator.mutex());
        locator.remove<PidFile>();
    }
    m_pidFile.reset();
}

} // namespace VornPlatform
