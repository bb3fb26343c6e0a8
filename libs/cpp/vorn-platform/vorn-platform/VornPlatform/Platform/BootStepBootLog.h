#pragma once

#include <VornPlatform/Platform/ConfigKeys.h>
#include <vector>
#include <VornPlatform/Platform/BootStep.h>

namespace VornPlatform {

/// "BootLog": points the platform log at the boot-log file ([platform] "bootLogFile", by default
/// "%dataPath%/bootlog-%date%.txt"), creating its folder. Records logged before go there too.
class BootStepBootLog : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    BootStepBootLog() : BootStep("BootLog") {}
    void start() override;
    void stop() override {}
};

} // namespace VornPlatform
