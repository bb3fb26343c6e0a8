/*
 * Counts each payload held by reference once in the server total, sharing one Hold among all
 * queues that hold the same bytes.
 */
#include <VornPlatform/Messaging/Broker/WebSocket/detail/UntakenTotal.h>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// Counts its payload in the total while it lasts; the queues holding the payload share it.
struct UntakenTotal::Hold {
    Hold(UntakenTotal& owner, Key held) : total(owner), key(held) { total.m_bytes += key.size; }
    ~Hold()
    {
        total.m_bytes -= key.size;
        // Dropping the key with the last hold makes addedByHold and the next hold count the bytes
        // again.
        total.m_holds.erase(key);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    UntakenTotal& total;
    const Key key;
};

std::shared_ptr<const void> UntakenTotal::hold(std::string_view data)
{
    std::weak_ptr<Hold>& slot = m_holds[Key{data.data(), data.size()}];
    // A hold that is still alive is shared, so the bytes are not counted twice.
    if (auto held = slot.lock()) {
        return held;
    }
    auto made = std::make_shared<Hold>(*this, Key{data.data(), data.size()});
    slot = made;
    return made;
}

size_t UntakenTotal::addedByHold(std::string_view data) const
{
    return m_holds.contains(Key{data.data(), data.size()}) ? 0 : data.size();
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
