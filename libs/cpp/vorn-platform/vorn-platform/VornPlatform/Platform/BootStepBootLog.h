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
/// It takes the data path's lock first (DataPathLock): a run refused there writes no record into
/// the other run's boot log. A file named with a variable that is not defined is refused.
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
