/*
 * Defines the registry interface's virtual destructor in one place.
 */
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>

namespace Vorn::ServiceDiscovery {

IServiceRegistry::~IServiceRegistry() = default;

} // namespace Vorn::ServiceDiscovery
