/*
 * Stores nothing: it hands back the requested port or a currently unused TCP port from 1025 to
 * 49151, and unregistering has no effect.
 */
#include <Vorn/ServiceDiscovery/DummyRegistry.h>

#include <Vorn/Net/Utils.h>
#include <Vorn/ServiceDiscovery/Service.h>

namespace Vorn::ServiceDiscovery {

int32_t DummyRegistry::registerService(const Service& service)
{
    if (service.port != 0) {
        return service.port;
    }
    return Vorn::Net::findFreeTcpPort(Vorn::Net::usedTcpPorts(), std::nullopt, 1025, 49151);
}

void DummyRegistry::unregisterService(const std::string&) {}

std::string DummyRegistry::listServices()
{
    return {};
}

} // namespace Vorn::ServiceDiscovery
