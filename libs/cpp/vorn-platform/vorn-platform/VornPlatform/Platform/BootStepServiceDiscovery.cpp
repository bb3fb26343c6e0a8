/*
 * Chooses the platform's service registry at start: a plug-in service with the "ServiceRegistry"
 * interface, found through the plug-in manager in the locator and wrapped in
 * ServiceRegistryProxyWrapper, or else a DummyRegistry. The choice is registered in the locator as
 * IServiceRegistry, and stop removes it.
 */
#include <Vorn/ServiceDiscovery/DummyRegistry.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepServiceDiscovery.h>
#include <VornPlatform/Platform/ServiceRegistryProxyWrapper.h>
#include <VornPlatform/Plugins/Manager.h>

namespace VornPlatform {

BootStepServiceDiscovery::BootStepServiceDiscovery(Vorn::ServiceLocator& locator)
    : BootStep("ServiceDiscovery"), m_locator(locator)
{
}

BootStepServiceDiscovery::~BootStepServiceDiscovery()
{
    try {
        // Destructors must not throw, so any failure of stop here is swallowed.
        stop();
    } catch (...) {
    }
}

void BootStepServiceDiscovery::start()
{
    Vorn::ServiceLocator& locator = m_locator;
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
    // With no registry, start never ran or stop already ran, so stop does nothing a second time.
    if (!m_registry) {
        return;
    }
    m_locator.remove<Vorn::ServiceDiscovery::IServiceRegistry>();
    m_registry.reset();
}

} // namespace VornPlatform
