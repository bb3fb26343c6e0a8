#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <filesystem>

namespace VornPlatform {

void BootStepBootLog::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto platform = locator.get<Vorn::Config::Config>()->node("platform");
    std::string file;
    {
        std::lock_guard lock(platform->mutex());
        if (!platform->find("bootLogFile")) {
            platform->setValue("bootLogFile", "%dataPath%/bootlog-%date%.txt");
        }
        file = platform->value<std::string>("bootLogFile");
    }
    if (file.empty()) {
        // Present but empty is a value of its own: no file, where the default names one.
        throw Vorn::GenericException(
            "Boot log file is empty: set [platform] bootLogFile to a file, or leave the key out "
            "for the default | setting=[platform] bootLogFile | path=");
    }
    try {
        if (const std::string folder = Vorn::FileSystem::Path::parseDirectoryPath(file); !folder.empty()) {
            std::filesystem::create_directories(folder);
        }
        locator.get<PlatformLog::PlatformLog>()->fileLogMode(file);
    } catch (const std::exception& e) {
        throw Vorn::GenericException(Vorn::format("Boot log file cannot be opened | setting=[platform] bootLogFile | "
                                                  "path=%s | error=%s",
                                                  file.c_str(), e.what()));
    }
}

const std::vector<ConfigKey>& BootStepBootLog::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"platform", "bootLogFile", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
