#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>
#include <vector>

namespace VornPlatform::Plugins {
class StartableBuiltInService;
}

namespace VornPlatform {

/// "Built-in Services": starts the startable built-in services once the plug-ins are registered,
/// in their order ("TaskQueue" before "Messages", whose start needs every message source), and
/// stops them in reverse. A start that fails stops those already started and ends the boot.
class BootStepBuiltInServices : public BootStep {
public:
    BootStepBuiltInServices() : BootStep("Built-in Services") {}
    ~BootStepBuiltInServices() override;
    void start() override;
    void stop() override;

private:
    std::vector<std::shared_ptr<Plugins::StartableBuiltInService>> m_started;
};

} // namespace VornPlatform
