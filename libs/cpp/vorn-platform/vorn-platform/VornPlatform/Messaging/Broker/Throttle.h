#pragma once

#include <VornPlatform/Messaging/Broker/Records.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// Decides when each published message leaves. A message of an unthrottled topic, and the first
/// of a quiet throttled topic, is due at once; a throttled topic then sends one batch per period,
/// and a message published while its batch waits joins it, replacing the one with the same merge
/// key. Batches due at once gather in a ready list, so that one wake-up of the delivering loop
/// takes all that queued up before it ran. Not thread-safe: the core's lock guards it.
class Throttle {
public:
    /// A batch and the throttling record of its topic (null for an unthrottled topic).
    using Due = std::pair<std::shared_ptr<Batch>, std::shared_ptr<ThrottledTopicStats>>;

    struct Admission {
        /// One more message waits for delivery; false when it replaced a waiting one.
        bool queued = false;
        /// A new batch that is due after `delay`, for the caller to deliver then.
        std::optional<Due> later;
        std::chrono::milliseconds delay{0};
        /// The ready list was empty: the caller wakes the delivering loop to take it.
        bool wake = false;
    };

    Admission add(std::unique_ptr<Message> message, Clock::time_point at);
    /// The batches due now, in publishing order; the ready list starts empty again.
    std::vector<Due> takeReady();
    /// The batch leaves: later messages of its topic start a new one.
    static void leaves(const Due& due);

    /// Forgets the topics whose last period ended before `at` (upkeep).
    void forgetIdle(Clock::time_point at);
    void clear() { m_throttled.clear(); }
    void clearReady();

private:
    /// The topic's waiting batch took the message: replaced or appended. Sets `queued`.
    bool joinWaiting(ThrottledTopicStats& stats, std::unique_ptr<Message>& message, bool& queued);

    std::unordered_map<std::string, std::shared_ptr<ThrottledTopicStats>> m_throttled;
    std::vector<Due> m_ready;
    bool m_readyPosted = false;
};

} // namespace VornPlatform::Messaging::Broker
