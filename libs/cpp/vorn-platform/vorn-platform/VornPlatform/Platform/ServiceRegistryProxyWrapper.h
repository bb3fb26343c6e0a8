#pragma once

#include <Vorn/ServiceDiscovery/IServiceRegistry.h>

#include <memory>

namespace VornPlatform::Plugins {
class ServiceProxy;
}

namespace VornPlatform {

/// The service registry offered by a plug-in service: "put" with the record's JSON (the reply's
/// "port" is the port), "delete" with {"reference":...}, "list" with {}.
class ServiceRegistryProxyWrapper : public Vorn::ServiceDiscovery::IServiceRegistry {
public:
    explicit ServiceRegistryProxyWrapper(std::shared_ptr<Plugins::ServiceProxy> proxy);

    /// Throws GenericException when the reply has no "port" in 1..65535.
    int32_t registerService(const Vorn::ServiceDiscovery::Service& service) override;
    void unregisterService(const std::string& reference) override;
    std::string listServices() override;

private:
    std::shared_ptr<Plugins::ServiceProxy> m_proxy;
};

} // namespace VornPlatform
