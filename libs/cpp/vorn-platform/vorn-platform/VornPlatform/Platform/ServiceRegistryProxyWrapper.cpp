/*
 * Adapts a plug-in service proxy to the service registry interface. Each registry call becomes one
 * callData call with a JSON argument. Only registration reads the reply, and it checks the
 * returned port before passing it on.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <VornPlatform/Platform/ServiceRegistryProxyWrapper.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform {

ServiceRegistryProxyWrapper::ServiceRegistryProxyWrapper(std::shared_ptr<Plugins::ServiceProxy> proxy)
    : m_proxy(std::move(proxy))
{
}

int32_t ServiceRegistryProxyWrapper::registerService(const Vorn::ServiceDiscovery::Service& service)
{
    const Vorn::Variant data = m_proxy->callData("put", service.toJson());
    // A number beyond 32 bits is refused, not cut to its low bits (which may look like a port).
    const int port = data.value<int>("port", 0);
    // value<int> falls back to 0 when the reply has no "port", so a missing port fails the same
    // range check as 0 or 70000 and throws, naming the service's reference.
    if (port < 1 || port > 65535) {
        throw Vorn::GenericException(Vorn::format(
            "Service registry answered a port out of range | service=%s | port=%d", service.reference.c_str(), port));
    }
    return port;
}

void ServiceRegistryProxyWrapper::unregisterService(const std::string& reference)
{
    m_proxy->callData("delete", Vorn::Json::Object().add("reference", reference).toJson());
}

std::string ServiceRegistryProxyWrapper::listServices()
{
    return m_proxy->callData("list", "{}").toJson();
}

} // namespace VornPlatform
