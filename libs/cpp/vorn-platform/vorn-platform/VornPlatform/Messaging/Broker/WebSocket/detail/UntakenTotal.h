#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// The bytes the queues of one server hold for their clients that the clients have not yet taken,
/// as the memory they take: each queue's own blocks, and once the payloads that many queues send by
/// reference (a message to every subscriber of a topic is one buffer), from the first queue that
/// takes one until the last has sent it or let it go. A payload shared by a thousand subscribers
/// is held once and counts once. Loop thread only.
class UntakenTotal {
public:
    UntakenTotal() = default;
    UntakenTotal(const UntakenTotal&) = delete;
    UntakenTotal& operator=(const UntakenTotal&) = delete;

    size_t bytes() const { return m_bytes; }
    /// A queue's own bytes.
    void add(size_t bytes) { m_bytes += bytes; }
    void remove(size_t bytes) { m_bytes -= bytes; }

    /// A queue's hold on `data`, a payload it sends by reference: the first hold on the same bytes
    /// counts them, and the end of the last gives them back. Every hold must end before the total.
    std::shared_ptr<const void> hold(std::string_view data);
    /// What a hold on `data` would add now: nothing while a queue holds it, else its size.
    size_t addedByHold(std::string_view data) const;

private:
    struct Hold;
    struct Key {
        const char* data;
        size_t size;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept
        {
            return std::hash<const char*>()(key.data) ^ (key.size * 0x9E3779B97F4A7C15ULL);
        }
    };

    size_t m_bytes = 0;
    /// The payloads held, by their bytes' place and length: while a hold lasts, the queue that took
    /// it keeps the bytes alive, so no other buffer can take their place meanwhile.
    std::unordered_map<Key, std::weak_ptr<Hold>, KeyHash> m_holds;
};

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
