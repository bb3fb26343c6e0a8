#pragma once

#include <VornPlatform/Messaging/Broker/BrokerConfig.h>
#include <VornPlatform/Messaging/Broker/IBroker.h>

#include <cstdint>
#include <memory>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class IManager;
}

namespace VornPlatform::Messaging::Broker::WebSocket {

/// The broker's network side: a WebSocket server whose one event loop runs as a task of the task
/// engine. It admits local clients, turns their text frames into calls of the broker core and
/// writes the core's messages and commands to the right connection. Sends from other threads are
/// posted to the loop; connections are touched only on the loop thread. A loop that ends without
/// a stop (a port in use, say) is restarted after a pause. Thread-safe.
class Broker : public IBroker {
public:
    enum State : int32_t { Idle = 0, Starting = 1, Listening = 2, Stopping = 3 };

    /// `time` (the system's clocks when empty) times the limits on slow clients.
    Broker(const BrokerConfig& config, std::shared_ptr<Vorn::Tasks::IManager> tasks,
           std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;
    ~Broker() override;

    void start(Manager& core) override;
    void sendMessageAsync(int64_t connectionId, int64_t messageId, int64_t subscriptionId, const std::string& topic,
                          const std::string& params) override;
    void sendMessagesAsync(const std::vector<MessageDelivery>& messages) override;
    void whenTaken(int64_t connectionId, std::function<void()> taken) override;
    /// A message whose frame is larger than `maxUntakenBytes`, all the server holds for its clients
    /// together, is refused: no client could be sent it.
    void requireRoomForMessage(const std::string& topic, size_t paramsBytes) const override;
    void sendCommandAsync(int64_t connectionId, int64_t commandId,
                          const Vorn::Platform::Proxy::Messaging::Broker::Command& command) override;
    void stop() override;

    State state() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace VornPlatform::Messaging::Broker::WebSocket
