#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Date.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/ConfigKeys.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace VornPlatform {

BootStepConfig::BootStepConfig(Vorn::ServiceLocator& locator, const Config& config, std::string appPath)
    : BootStep("Configuration"), m_locator(locator), m_config(config), m_appPath(std::move(appPath))
{
}

void BootStepConfig::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    auto config = std::make_shared<Vorn::Config::Config>();
    locator.add<Vorn::Config::Config>(config);

    // The executable's folder without its trailing separator; the leading one stays.
    std::string platformPath = m_appPath;
    while (platformPath.size() > 1 && platformPath.back() == '/') {
        platformPath.pop_back();
    }
    config->variables().set("platformPath", platformPath);
    config->variables().set("date", [] { return Vorn::Date::now().formatSql(); });

    // Looked up only for a warning: a platform always has its log, a step tested alone may not.
    const auto warn = [&locator](const std::string& text) {
        if (locator.has<Vorn::Log::ILog>()) {
            locator.get<Vorn::Log::ILog>()->warning(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    };
    // A folder or a device (/dev/null) would read as no file, and the platform would run on its
    // defaults where a configuration was meant. An empty regular file is a configuration that sets
    // nothing.
    std::error_code statusError;
    const auto status = std::filesystem::status(m_config.configFile, statusError);
    if (statusError && statusError != std::errc::no_such_file_or_directory &&
        statusError != std::errc::not_a_directory) {
        // A loop of links or a folder that may not be searched: not "no file", which would boot on
        // the defaults.
        throw Vorn::GenericException(Vorn::format("Configuration file cannot be looked at%s | path=%s | error=%s",
                                                  m_config.configFileGiven ? " | option=-c" : "",
                                                  m_config.configFile.c_str(), statusError.message().c_str()));
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw Vorn::GenericException(
            Vorn::format("Configuration file is not a regular file: name the configuration file itself | path=%s",
                         m_config.configFile.c_str()));
    }
    if (Vorn::FileSystem::File::exists(m_config.configFile)) {
        Vorn::Data::IniFile file;
        try {
            file.open(m_config.configFile);
        } catch (const std::exception& e) {
            throw Vorn::GenericException(Vorn::format("Configuration file cannot be read | path=%s | error=%s",
                                                      m_config.configFile.c_str(), e.what()));
        }
        // The reader passes over lines it cannot use; a typing mistake would silently give a default.
        // Values are checked with the variables defined above and the environment's.
        std::ifstream stream(m_config.configFile, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>{});
        std::string settingLost;
        for (const std::string& finding : checkConfigText(m_config.configFile, text, config->variables())) {
            if (!stopsTheBoot(finding)) {
                warn(finding);
            } else if (settingLost.empty()) {
                settingLost = finding;
            }
        }
        if (!settingLost.empty()) {
            throw Vorn::GenericException(settingLost);
        }
        try {
            config->load(file);
        } catch (const Vorn::GenericException&) {
            // The reader's "Line too long" names no place; a file of hundreds of lines needs one.
            const int line = lineTooLongForTheReader(text);
            if (line == 0) {
                throw;
            }
            throw Vorn::GenericException(
                Vorn::format("Configuration line is too long: a value holds at most 1022 bytes, a section name or "
                             "key at most 1023 | file=%s | line=%d",
                             m_config.configFile.c_str(), line));
        }
    } else if (m_config.configFileGiven) {
        // Booting on defaults is what the platform does without a file, but the file was asked for.
        warn(Vorn::format("Configuration file not found; the platform starts with its defaults | path=%s",
                          m_config.configFile.c_str()));
    }
    config->node("platform")->setValue("winServiceMode", m_config.winServiceMode);
}

} // namespace VornPlatform
