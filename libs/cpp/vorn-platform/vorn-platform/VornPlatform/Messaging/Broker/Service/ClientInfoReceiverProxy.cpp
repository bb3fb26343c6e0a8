/*
 * Forwards broker client events to one bus service by reference: each method wraps its argument in
 * a one-field JSON object and calls the operation of the same name, discarding the reply.
 */
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Broker/Service/ClientInfoReceiverProxy.h>

namespace VornPlatform::Messaging::Broker::Service {

ClientInfoReceiverProxy::ClientInfoReceiverProxy(Vorn::Platform::IServiceCaller& caller, std::string reference)
    : m_caller(caller), m_reference(std::move(reference))
{
}

void ClientInfoReceiverProxy::onClientHello(const Vorn::Platform::Proxy::Messaging::Broker::ClientInfo& info)
{
    // Sent as {"clientInfo": <info as JSON>}.
    m_caller.call(m_reference, "onClientHello", Vorn::Json::Object().addJson("clientInfo", info.toJson()).toJson());
}

void ClientInfoReceiverProxy::onClientDisconnected(const std::string& clientId)
{
    // Sent as {"clientId": "<id>"}.
    m_caller.call(m_reference, "onClientDisconnected", Vorn::Json::Object().add("clientId", clientId).toJson());
}

} // namespace VornPlatform::Messaging::Broker::Service
