#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "Exceptions Logger": reads [platform] "logAllExceptions" (default true) and, when it is true,
/// the data path, which it requires.
class BootStepExceptionsLogger : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    explicit BootStepExceptionsLogger(Vorn::ServiceLocator& locator) : BootStep("Exceptions Logger"), m_locator(locator)
    {
    }
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
