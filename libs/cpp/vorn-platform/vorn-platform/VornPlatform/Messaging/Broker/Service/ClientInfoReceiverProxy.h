#pragma once

#include <Vorn/Platform/Proxy/Messaging/Broker/IClientInfoReceiver.h>

#include <string>

namespace Vorn::Platform {
class IServiceCaller;
}

namespace VornPlatform::Messaging::Broker::Service {

/// A plug-in service with the interface "ClientInfoReceiver", told of clients that say hello or
/// leave through "onClientHello" and "onClientDisconnected"; replies are ignored.
class ClientInfoReceiverProxy : public Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver {
public:
    ClientInfoReceiverProxy(Vorn::Platform::IServiceCaller& caller, std::string reference);

    void onClientHello(const Vorn::Platform::Proxy::Messaging::Broker::ClientInfo& info) override;
    void onClientDisconnected(const std::string& clientId) override;

private:
    Vorn::Platform::IServiceCaller& m_caller;
    std::string m_reference;
};

} // namespace VornPlatform::Messaging::Broker::Service
