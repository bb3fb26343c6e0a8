#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/Platform/DataPathLock.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <filesystem>

namespace VornPlatform {

void BootStepBootLog::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto platform = locator.get<Vorn::Config::Config>()->node("platform");
    std::string file;
    std::vector<std::string> undefined;
    {
        std::lock_guard lock(platform->mutex());
        if (!platform->find("bootLogFile")) {
            platform->setValue("bootLogFile", "%dataPath%/bootlog-%date%.txt");
        }
        file = platform->value<std::string>("bootLogFile");
        undefined =
            Vorn::Config::undefinedVariables(platform->find("bootLogFile")->writtenValue(), platform->variables());
    }
    if (file.empty()) {
        // Present but empty is a value of its own: no file, where the default names one.
        throw Vorn::GenericException(
            "Boot log file is empty: set [platform] bootLogFile to a file, or leave the key out for the default | " +
            namedSetting(*platform, "bootLogFile"));
    }
    if (!undefined.empty()) {
        // Left as written, "%LOGS%/boot.txt" is a folder named "%LOGS%" in whatever folder the
        // host was started from.
        throw Vorn::GenericException(Vorn::format("Boot log file names a variable that is not defined: define it, or "
                                                  "leave the key out for the default | %s | undefinedVariable=%s",
                                                  namedSetting(*platform, "bootLogFile").c_str(),
                                                  undefined.front().c_str()));
    }
    // Another run on the same data path writes its boot log there: this one stops before it
    // writes a record into that run's files.
    DataPathLock::acquire(locator, platform->value<std::string>("dataPath"));
    try {
        if (const std::string folder = Vorn::FileSystem::Path::parseDirectoryPath(file); !folder.empty()) {
            std::filesystem::create_directories(folder);
        }
        locator.get<PlatformLog::PlatformLog>()->fileLogMode(file);
    } catch (const std::exception& e) {
        throw Vorn::GenericException(Vorn::format("Boot log file cannot be opened | %s | path=%s | error=%s",
                                                  Vorn::Config::settingPlace(*platform, "bootLogFile").c_str(),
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
