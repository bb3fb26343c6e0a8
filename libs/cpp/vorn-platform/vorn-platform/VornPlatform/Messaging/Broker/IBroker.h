#pragma once

#include <cstdint>
#include <string>

namespace Vorn::Platform::Proxy::Messaging::Broker {
struct Command;
}

namespace VornPlatform::Messaging::Broker {

class Manager;

/// A transport of the broker core: reports connections and client requests to the core and carries
/// what the core sends. The two sends return at once and never call back into the core.
class IBroker {
public:
    virtual ~IBroker() = default;
    virtual void start(Manager& core) = 0;
    /// `params` is JSON text.
    virtual void sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId,
                                  const std::string& topic, const std::string& params) = 0;
    virtual void sendCommandAsync(int64_t connectionId, int64_t commandId,
                                  const Vorn::Platform::Proxy::Messaging::Broker::Command& command) = 0;
    virtual void stop() = 0;
};

} // namespace VornPlatform::Messaging::Broker
