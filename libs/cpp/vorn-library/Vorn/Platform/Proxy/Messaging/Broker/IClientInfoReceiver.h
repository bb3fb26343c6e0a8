#pragma once

#include <Vorn/Platform/Proxy/Messaging/Broker/ClientInfo.h>

#include <string>

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// Hears of broker clients that say hello or leave.
class IClientInfoReceiver {
public:
    virtual ~IClientInfoReceiver() = default;
    virtual void onClientHello(const ClientInfo& info) = 0;
    virtual void onClientDisconnected(const std::string& clientId) = 0;
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
