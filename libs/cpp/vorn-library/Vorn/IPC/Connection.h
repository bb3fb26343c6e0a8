#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Tasks {
class IManager;
}

namespace Vorn::IPC {

namespace detail {
struct Ring;
struct HandOff;
} // namespace detail

/// One end of a single-producer, single-consumer byte channel between processes: a ring of
/// 4096 bytes (at most 4095 buffered) in a shared-memory heap that only this user can open.
///
/// The creating side allocates the ring and hands its offset to the peer through a callback
/// (run as a task of the engine, or on another thread without one); the peer attaches with that
/// offset, which is checked before use. A side that waits notices a cancelled channel, a failed
/// hand-off callback and a peer process that has ended.
///
/// The ring goes back to the heap once both ends have let go (or one has and the other's process
/// has ended), whichever end goes first: an end never touches a ring another channel may have
/// taken. The offset carries the ring's generation above its low 32 bits (the byte offset in the
/// heap), so an offset handed out by a creator that has since let go joins no other channel.
class VORN_API Connection {
public:
    /// Creating side. Throws the task engine's error for a queue that does not exist.
    Connection(std::function<void(int64_t)>&& handOff, std::shared_ptr<Tasks::IManager> engine,
               const std::string& taskReference, const std::string& queue);
    /// Attaching side. Throws ArgumentException "Invalid channel offset | offset=%lld" for an
    /// offset that cannot name a ring, and GenericException "SharedReadWriteBuffer already has
    /// both ends | offset=%lld" when another end attached before. An offset whose creator has let
    /// go of the ring gives an end whose every read or write fails as on a cancelled channel.
    explicit Connection(int64_t offset);
    /// The creating side cancels a channel the writer has not finished and waits for (or removes)
    /// the hand-off task. Either side then lets go of the ring; the last to go frees it.
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Rethrows the hand-off callback's exception once it has finished with one.
    void checkConnection();
    /// The offset the peer attaches with: the ring's byte offset in the shared heap, its
    /// generation above.
    int64_t offset() const { return m_offset; }

protected:
    /// Waits up to 100 ms for the peer's signal; throws when the peer process has ended.
    void waitForPeer(bool forData);
    detail::Ring& ring() { return *m_ring; }
    /// False on an attaching end whose creator had let go of the ring before it came.
    bool isJoined() const { return m_ring != nullptr; }
    /// Whether the other end has let go of the ring.
    bool peerHasLetGo() const;

private:
    detail::Ring* m_ring = nullptr;
    int64_t m_offset = 0;
    bool m_owner = false;
    std::shared_ptr<Tasks::IManager> m_engine;
    int m_taskId = 0;
    std::future<void> m_handOffResult;
    std::shared_ptr<detail::HandOff> m_handOff;
};

} // namespace Vorn::IPC
