#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::ServiceDiscovery {

struct Service;

/// Where the platform announces its endpoints and learns the ports they listen on.
class VORN_API IServiceRegistry {
public:
    virtual ~IServiceRegistry();
    /// Registers the endpoint and returns the port it must listen on.
    virtual int32_t registerService(const Service& service) = 0;
    virtual void unregisterService(const std::string& reference) = 0;
    /// The registry's list as text.
    virtual std::string listServices() = 0;
};

} // namespace Vorn::ServiceDiscovery
