#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace Vorn {
class ServiceLocator;
}
namespace Vorn::ServiceDiscovery {
class IServiceRegistry;
}

namespace VornPlatform {

/// "ServiceDiscovery": the service registry of the platform's endpoints is the first plug-in
/// service declaring the interface "ServiceRegistry", else the built-in fallback that only picks
/// free ports. Registers it in the service locator; the stop removes it.
class BootStepServiceDiscovery : public BootStep {
public:
    explicit BootStepServiceDiscovery(Vorn::ServiceLocator& locator);
    ~BootStepServiceDiscovery() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::shared_ptr<Vorn::ServiceDiscovery::IServiceRegistry> m_registry;
};

} // namespace VornPlatform
