/*
 * Asks the host's plug-in service for a plug-in's file, sending the name as JSON text.
 */
#include <Vorn/Platform/Proxy/Plugins/Proxy.h>

namespace Vorn::Platform::Proxy::Plugins {

Proxy::Proxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference) {}

Proxy::~Proxy() = default;

std::optional<std::string> Proxy::pluginPath(const std::string& name)
{
    const Variant reply = call("pluginPath", Variant(name).toJson());
    // A null reply becomes an empty optional.
    if (reply.isNull())
        return std::nullopt;
    return static_cast<std::string>(reply);
}

} // namespace Vorn::Platform::Proxy::Plugins
