/*
 * Forwards each operation call to the service caller, with the proxy's fixed reference as the
 * service name, and adds nothing else.
 */
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/ServiceProxy.h>

namespace Vorn::Platform {

ServiceProxy::ServiceProxy(IServiceCaller& caller, const std::string& reference)
    : m_caller(caller), m_reference(reference)
{
}

ServiceProxy::~ServiceProxy() = default;

Variant ServiceProxy::call(const std::string& operation, const std::string& params) const
{
    return m_caller.call(m_reference, operation, params);
}

} // namespace Vorn::Platform
