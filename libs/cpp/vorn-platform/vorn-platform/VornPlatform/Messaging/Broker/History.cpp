/*
 * Keeps messages ordered by id, an index from history key to the ids filed under it, and a running
 * count of the bytes of their params JSON. add() files a message under every given key and checks
 * no bound. enforceBounds() and expireBefore() drop from the lowest id upward, then prune the key
 * index up to the last dropped id in one pass. after() walks one key's ids above a given id to
 * build replay slices of bounded size.
 */
#include <VornPlatform/Messaging/Broker/History.h>

#include <algorithm>
#include <iterator>

namespace VornPlatform::Messaging::Broker {

History::History(Bounds bounds) : m_bounds(bounds) {}

void History::add(std::unique_ptr<Message> message, const std::unordered_set<std::string>& keys)
{
    const int64_t id = message->id;
    for (const std::string& key : keys) {
        m_byKey[key].insert(id);
    }
    // dropOldest subtracts the same paramsJson() length, so the count returns to 0 once every
    // message has gone.
    m_bytes += message->paramsJson().size();
    m_byId[id] = std::move(message);
}

void History::enforceBounds()
{
    // Negative bounds clamp to 0, which empties the history on every call. For example,
    // maxMessages 2 with 3 held drops only the lowest id.
    const auto maxMessages = static_cast<size_t>(std::max<int64_t>(m_bounds.maxMessages, 0));
    const auto maxBytes = static_cast<size_t>(std::max<int64_t>(m_bounds.maxBytes, 0));
    int64_t lastRemoved = 0;
    while (!m_byId.empty() && (m_byId.size() > maxMessages || m_bytes > maxBytes)) {
        lastRemoved = m_byId.begin()->first;
        dropOldest();
    }
    // lastRemoved stays 0 when nothing was dropped, and then the key pass is skipped.
    if (lastRemoved != 0) {
        dropKeysUpTo(lastRemoved);
    }
}

size_t History::expireBefore(Clock::time_point oldest)
{
    const size_t held = m_bytes;
    int64_t lastRemoved = 0;
    while (!m_byId.empty() && m_byId.begin()->second->publishedAt < oldest) {
        lastRemoved = m_byId.begin()->first;
        dropOldest();
    }
    if (lastRemoved != 0) {
        dropKeysUpTo(lastRemoved);
    }
    // This is the number of bytes released. For example, 1000 held, with messages of 300 and 200
    // expired, leaves 500 and returns 500.
    return held - m_bytes;
}

History::Slice History::after(const std::string& key, int64_t afterId, int64_t maxMessages) const
{
    // A maxMessages of 0 or less still gives slices of one message.
    const auto sliceSize = static_cast<size_t>(std::max<int64_t>(maxMessages, 1));
    Slice slice;
    const auto keyed = m_byKey.find(key);
    if (keyed == m_byKey.end()) {
        return slice;
    }
    for (auto it = keyed->second.upper_bound(afterId); it != keyed->second.end(); ++it) {
        const auto message = m_byId.find(*it);
        // An id with no message behind it is skipped and does not count toward the slice.
        if (message == m_byId.end()) {
            continue;
        }
        // The check comes before the push, so more is set only when a further existing message is
        // found. With a size of 2, three messages give two plus more=true, while exactly two leave
        // more false.
        if (slice.messages.size() == sliceSize) {
            slice.more = true;
            break;
        }
        slice.messages.push_back(message->second.get());
    }
    return slice;
}

void History::clear()
{
    m_byKey.clear();
    m_byId.clear();
    m_bytes = 0;
}

void History::dropOldest()
{
    const auto oldest = m_byId.begin();
    m_bytes -= oldest->second->paramsJson().size();
    m_byId.erase(oldest);
}

void History::dropKeysUpTo(int64_t lastRemovedId)
{
    for (auto it = m_byKey.begin(); it != m_byKey.end();) {
        std::set<int64_t>& ids = it->second;
        // Drops always take the lowest ids, so every id up to the last dropped one is gone from
        // m_byId and can be erased from each set.
        ids.erase(ids.begin(), ids.upper_bound(lastRemovedId));
        it = ids.empty() ? m_byKey.erase(it) : std::next(it);
    }
}

} // namespace VornPlatform::Messaging::Broker
