#pragma once

#include <VornPlatform/Platform/BootStep.h>
#include <optional>
#include <string>

namespace VornPlatform {

/// "DataPath": resolves [platform] "dataPath" (a folder, or a "registry:" URL naming a string
/// value) and defines the variable "dataPath".
class BootStepDataPath : public BootStep {
public:
    BootStepDataPath() : BootStep("DataPath") {}
    void start() override;
    void stop() override {}

    /// The registry value named by a "registry:" URL, or nullopt when the text is no such URL.
    static std::optional<std::string> fromRegistry(const std::string& url);
};

} // namespace VornPlatform
