#pragma once

#include <optional>
#include <string>
#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "DataPath": resolves [platform] "dataPath" (a folder, or a "registry:" URL naming a string
/// value) and defines the variable "dataPath".
class BootStepDataPath : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    explicit BootStepDataPath(Vorn::ServiceLocator& locator) : BootStep("DataPath"), m_locator(locator) {}
    void start() override;
    void stop() override {}

    /// The string value named by a URL "registry:///ROOT/key/path#valueName" (empty when the value
    /// is missing), or nullopt when the text is no URL of that scheme.
    static std::optional<std::string> fromRegistry(const std::string& text);

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
