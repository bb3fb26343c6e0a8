#include <Vorn/App.h>
#include <Vorn/ServiceDiscovery/DummyRegistry.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepServiceDiscovery.h>
#include <VornPlatform/Platform/ServiceRegistryProxyWrapper.h>
#include <VornPlatform/Plugins/Manager.h>

namespace VornPlatform {

BootStepServiceDiscovery::BootStepServiceDiscovery() : BootStep("ServiceDiscovery") {}

BootStepServiceDiscovery::~BootStepServiceDiscovery()
{
    try {
        stop();
    } catch (...) {
    }
}

void BootStepServiceDiscovery::start()
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
    const auto manager = locator.get<Plugins::Manager>();
    if (const auto proxy = manager->getServiceByInterface("ServiceRegistry", false)) {
        m_registry = std::make_shared<ServiceRegistryProxyWrapper>(proxy);
    } else {
        m_registry = std::make_shared<Vorn::ServiceDiscovery::DummyRegistry>();
    }
    locator.add<Vorn::ServiceDiscovery::IServiceRegistry>(m_registry);
}

void BootStepServiceDiscovery::stop()
{
    if (!m_registry) {
        return;
    }
    Vorn::App::m_singleton->serviceLocator()->remove<Vorn::ServiceDiscovery::IServiceRegistry>();
    m_registry.reset();
}

} // namespace VornPlatform
