#pragma once

#include <Vorn/Export.h>
#include <Vorn/Variant.h>

#include <string>

namespace Vorn::Platform {
class Service;
}

namespace Vorn::Platform::Proxy::Messaging::Broker {

/// Mixed into a service that offers broker topics: init() gives the service the interface
/// "MessagesSource" and the operations "getTopics" and "authorize", through which the broker learns
/// the topics and asks whether a subscription may be made.
class VORN_API IMessagesSource {
public:
    static constexpr const char* interfaceName = "MessagesSource";

    /// JSON text: an array of {"name": topic, "throttling": milliseconds}.
    virtual std::string getTopics() = 0;
    /// `params` is {"topic","filter","authenticationToken"}; the answer is the JSON text of a
    /// boolean, true to admit the subscription.
    virtual std::string authorize(const Vorn::Variant& params) = 0;

protected:
    IMessagesSource() = default;
    IMessagesSource(const IMessagesSource&) = default;
    IMessagesSource& operator=(const IMessagesSource&) = default;
    ~IMessagesSource() = default;

    void init(Vorn::Platform::Service* service);
};

} // namespace Vorn::Platform::Proxy::Messaging::Broker
