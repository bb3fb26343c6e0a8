#pragma once

#include <cstdint>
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

/// A transport of the broker core: reports connections and client requests to the core and carries
/// what the core sends. The two sends return at once and never call back into the core.
class IBroker {
public:
    virtual ~IBroker() = default;
    virtual void start(Manager& core) = 0;
    /// `params` is JSON text.
    virtual void sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId,
                                  const std::string& topic, const std::string& params) = 0;
    /// One message for several subscriptions, in their order: one hand-over per message instead of
    /// one per subscription. Either all are taken or it throws. By default, one by one.
    virtual void sendMessageToAllAsync(const std::vector<Recipient>& recipients, int64_t messageId,
                                       const std::string& topic, const std::string& params)
    {
        for (const Recipient& recipient : recipients) {
            sendMessageAsync(recipient.connectionId, messageId, recipient.subscriptionId, topic, params);
        }
    }
    virtual void sendCommandAsync(int64_t connectionId, int64_t commandId,
                                  const Vorn::Platform::Proxy::Messaging::Broker::Command& command) = 0;
    virtual void stop() = 0;
};

} // namespace VornPlatform::Messaging::Broker
