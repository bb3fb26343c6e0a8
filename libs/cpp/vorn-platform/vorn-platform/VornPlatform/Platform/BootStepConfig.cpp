#include <Vorn/App.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Data/IniFile.h>
#include <Vorn/Date.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepConfig.h>

namespace VornPlatform {

BootStepConfig::BootStepConfig(const Config& config) : BootStep("Configuration"), m_config(config) {}

void BootStepConfig::start()
{
    auto config = std::make_shared<Vorn::Config::Config>();
    Vorn::App::m_singleton->serviceLocator()->add<Vorn::Config::Config>(config);

    // The executable's folder without its trailing separator; the leading one stays.
    std::string platformPath = Vorn::App::m_singleton->appPath();
    while (platformPath.size() > 1 && platformPath.back() == '/') {
        platformPath.pop_back();
    }
    config->variables().set("platformPath", platformPath);
    config->variables().set("date", [] { return Vorn::Date::now().formatSql(); });

    if (Vorn::FileSystem::File::exists(m_config.configFile)) {
        Vorn::Data::IniFile file;
        file.open(m_config.configFile);
        config->load(file);
    }
    config->node("platform")->setValue("winServiceMode", m_config.winServiceMode);
}

} // namespace VornPlatform
