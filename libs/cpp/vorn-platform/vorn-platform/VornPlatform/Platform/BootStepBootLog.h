#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "BootLog": points the platform log at the boot-log file ([platform] "bootLogFile", by default
/// "%dataPath%/bootlog-%date%.txt"), creating its folder. Records logged before go there too.
class BootStepBootLog : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    explicit BootStepBootLog(Vorn::ServiceLocator& locator) : BootStep("BootLog"), m_locator(locator) {}
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
