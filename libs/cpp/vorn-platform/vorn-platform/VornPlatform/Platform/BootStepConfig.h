#pragma once

#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/BootStep.h>

namespace VornPlatform {

/// "Configuration": loads the INI file into the configuration tree and registers it; defines the
/// variables "platformPath" and "date".
class BootStepConfig : public BootStep {
public:
    explicit BootStepConfig(const Config& config);
    void start() override;
    void stop() override {}

private:
    Config m_config;
};

} // namespace VornPlatform
