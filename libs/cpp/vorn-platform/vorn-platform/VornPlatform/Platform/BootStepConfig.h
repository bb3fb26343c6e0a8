#pragma once

#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/BootStep.h>

#include <string>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "Configuration": loads the INI file into the configuration tree and registers it; defines the
/// variables "platformPath" and "date".
class BootStepConfig : public BootStep {
public:
    /// `appPath` is the executable's folder with its trailing separator: the variable "platformPath".
    BootStepConfig(Vorn::ServiceLocator& locator, const Config& config, std::string appPath);
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
    Config m_config;
    std::string m_appPath;
};

} // namespace VornPlatform
