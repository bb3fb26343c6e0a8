/*
 * Forwards calls to the manager's service proxy on the calling thread; call keeps only the reply's
 * data, and callDroppingReply keeps nothing.
 */
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceCaller.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform::Plugins {

Vorn::Variant ServiceCaller::call(const std::string& service, const std::string& operation,
                                  const std::string& params) const
{
    const Vorn::Variant envelope = m_manager->serviceProxy(service, true)->call(operation, params);
    // A reply that is not a map, or that has no "data", yields an empty Variant.
    const Vorn::Variant* data = envelope.isMap() ? envelope.find("data") : nullptr;
    return data != nullptr ? *data : Vorn::Variant();
}

void ServiceCaller::callDroppingReply(const std::string& service, const std::string& operation,
                                      const std::string& params) const
{
    m_manager->serviceProxy(service, true)->callDroppingReply(operation, params);
}

} // namespace VornPlatform::Plugins
