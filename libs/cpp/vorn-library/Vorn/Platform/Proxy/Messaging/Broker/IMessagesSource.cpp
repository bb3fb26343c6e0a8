/*
 * Registers the "MessagesSource" interface on the given service and routes its getTopics and
 * authorize operations to this object's virtual methods.
 */
#include <Vorn/Platform/Proxy/Messaging/Broker/IMessagesSource.h>
#include <Vorn/Platform/Service.h>

namespace Vorn::Platform::Proxy::Messaging::Broker {

void IMessagesSource::init(Vorn::Platform::Service* service)
{
    service->addInterface(interfaceName);
    service->on("getTopics", [this]() { return getTopics(); });
    service->on("authorize", [this](const Vorn::Variant& params) { return authorize(params); });
}

} // namespace Vorn::Platform::Proxy::Messaging::Broker
