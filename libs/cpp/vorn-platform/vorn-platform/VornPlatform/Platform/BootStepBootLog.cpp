#include <Vorn/Config/Config.h>
#include <Vorn/FileSystem/Path.h>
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
    if (const std::string folder = Vorn::FileSystem::Path::parseDirectoryPath(file); !folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    locator.get<PlatformLog::PlatformLog>()->fileLogMode(file);
}

const std::vector<ConfigKey>& BootStepBootLog::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"platform", "bootLogFile", ConfigValueType::Text},
    };
    return keys;
}

} // namespace VornPlatform
