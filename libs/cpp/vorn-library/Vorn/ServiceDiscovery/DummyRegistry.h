#pragma once

#include <Vorn/ServiceDiscovery/IServiceRegistry.h>

namespace Vorn::ServiceDiscovery {

/// The registry used when no other is offered: keeps nothing and only picks free ports.
/// Stateless and thread-safe.
class VORN_API DummyRegistry : public IServiceRegistry {
public:
    /// The requested port, else a TCP port of 1025..49151 that nothing uses at this moment.
    int32_t registerService(const Service& service) override;
    void unregisterService(const std::string& reference) override;
    /// Always "".
    std::string listServices() override;
};

} // namespace Vorn::ServiceDiscovery
