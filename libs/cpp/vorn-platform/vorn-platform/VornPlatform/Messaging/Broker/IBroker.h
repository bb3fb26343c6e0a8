#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vorn::Platform::Proxy::Messaging::Broker {
struct Command;
}

namespace VornPlatform::Messaging::Broker {

class Manager;

/// One subscription a message goes to, and the connection it belongs to.
struct Recipient {
    int64_t connectionId = 0;
    int64_t subscriptionId = 0;
};

/// A message and the subscriptions it goes to, in their order.
struct MessageDelivery {
    int64_t messageId = 0;
    std::string topic;
    /// JSON text, the message's own: shared, not copied, by every delivery of it.
    std::shared_ptr<const std::string> params;
    std::vector<Recipient> recipients;
};

/// A transport of the broker core: reports connections and client requests to the core and carries
/// what the core sends. The two sends return at once and never call back into the core.
class IBroker {
public:
    virtual ~IBroker() = default;
    virtual void start(Manager& core) = 0;
    /// `params` is JSON text.
    virtual void sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId,
                                  const std::string& topic, const std::string& params) = 0;
    /// Messages for their subscriptions, in order: one hand-over for all the messages the core
    /// delivered in one go, instead of one per subscription, so that a transport can send what a
    /// connection gets of them together. Either all are taken or it throws. By default, one by one.
    virtual void sendMessagesAsync(const std::vector<MessageDelivery>& messages)
    {
        for (const MessageDelivery& message : messages) {
            for (const Recipient& recipient : message.recipients) {
                sendMessageAsync(recipient.connectionId, message.messageId, recipient.subscriptionId, message.topic,
                                 *message.params);
            }
        }
    }
    /// Calls `taken` once the connection has taken everything handed over for it so far, so that
    /// the core can pace what it sends by the client's reads; not at all when the connection ends
    /// first. `taken` may not call into the core's locked operations: it may run at once, on the
    /// calling thread, as it does by default.
    virtual void whenTaken(int64_t /*connectionId*/, std::function<void()> taken) { taken(); }
    /// Refuses a message on `topic` whose params JSON is `paramsBytes` long when the transport could
    /// never queue it for any client (MessageTooLargeException, naming the transport's bound): it is
    /// refused when it is sent, instead of dropped for every subscriber after a success. Called under
    /// the core's lock; may not call into the core. By default every message is taken.
    virtual void requireRoomForMessage(const std::string& /*topic*/, size_t /*paramsBytes*/) const {}
    virtual void sendCommandAsync(int64_t connectionId, int64_t commandId,
                                  const Vorn::Platform::Proxy::Messaging::Broker::Command& command) = 0;
    virtual void stop() = 0;
};

} // namespace VornPlatform::Messaging::Broker
