#pragma once

#include <VornPlatform/Platform/ConfigKeys.h>
#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <optional>
#include <string>

namespace VornPlatform {

/// "DataPath": resolves [platform] "dataPath" (a folder, or a "registry:" URL naming a string
/// value) and defines the variable "dataPath".
class BootStepDataPath : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    BootStepDataPath() : BootStep("DataPath") {}
    void start() override;
    void stop() override {}

    /// The string value named by a URL "registry:///ROOT/key/path#valueName" (empty when the value
    /// is missing), or nullopt when the text is no URL of that scheme.
    static std::optional<std::string> fromRegistry(const std::string& text);
};

} // namespace VornPlatform
