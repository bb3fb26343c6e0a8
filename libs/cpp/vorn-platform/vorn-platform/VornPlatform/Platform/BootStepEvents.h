#pragma once

#include <VornPlatform/Platform/BootStep.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "Events": registers the factory of the event manager; its first lookup creates it.
class BootStepEvents : public BootStep {
public:
    explicit BootStepEvents(Vorn::ServiceLocator& locator) : BootStep("Events"), m_locator(locator) {}
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
