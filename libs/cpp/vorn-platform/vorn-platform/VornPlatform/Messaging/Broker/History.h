#pragma once

#include <VornPlatform/Messaging/Broker/Records.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace VornPlatform::Messaging::Broker {

/// Delivered messages, kept for replay after a reconnect, each under the history keys of the
/// subscriptions it matched. Bounded by a count and by the bytes of params JSON held; the oldest
/// messages go first, and upkeep drops those past the retention time. Not thread-safe: the core's
/// lock guards it.
class History {
public:
    struct Bounds {
        int64_t maxMessages = 0;
        int64_t maxBytes = 0;
    };

    /// What a replay hands over next: the messages in id order and whether more are waiting.
    struct Slice {
        std::vector<Message*> messages;
        bool more = false;
    };

    explicit History(Bounds bounds);

    /// Keeps the message under the history keys of the subscriptions it matched. The bounds apply
    /// at enforceBounds(), once for a whole batch.
    void add(std::unique_ptr<Message> message, const std::unordered_set<std::string>& keys);
    void enforceBounds();
    /// Drops the messages published before `oldest`; the bytes of params JSON they held.
    size_t expireBefore(Clock::time_point oldest);
    /// Up to `maxMessages` (at least one) messages kept under `key` with an id above `afterId`.
    Slice after(const std::string& key, int64_t afterId, int64_t maxMessages) const;

    size_t size() const { return m_byId.size(); }
    void clear();

private:
    void dropOldest();
    /// Removes the ids up to the last dropped message from the keys, and the keys left empty.
    void dropKeysUpTo(int64_t lastRemovedId);

    Bounds m_bounds;
    std::map<int64_t, std::unique_ptr<Message>> m_byId;
    std::map<std::string, std::set<int64_t>> m_byKey;
    /// Bytes of params JSON held, for the size bound.
    size_t m_bytes = 0;
};

} // namespace VornPlatform::Messaging::Broker
