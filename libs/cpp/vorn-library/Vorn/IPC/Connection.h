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
class VORN_API Connection {
public:
    /// Creating side. Throws the task engine's error for a queue that does not exist.
    Connection(std::function<void(int64_t)>&& handOff, std::shared_ptr<Tasks::IManager> engine,
               const std::string& taskReference, const std::string& queue);
    /// Attaching side. Throws ArgumentException "Invalid channel offset | offset=%lld" for an
    /// offset that does not name a ring.
    explicit Connection(int64_t offset);
    /// The creating side cancels a channel the writer has not finished, waits for (or removes)
    /// the hand-off task and frees the ring.
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Rethrows the hand-off callback's exception once it has finished with one.
    void checkConnection();
    /// The ring's offset in the shared heap.
    int64_t offset() const;

protected:
    /// Waits up to 100 ms for the peer's signal; throws when the peer process has ended.
    void waitForPeer(bool forData);
    detail::Ring& ring() { return *m_ring; }

private:
    detail::Ring* m_ring = nullptr;
    bool m_owner = false;
    std::shared_ptr<Tasks::IManager> m_engine;
    int m_taskId = 0;
    std::future<void> m_handOffResult;
    std::shared_ptr<detail::HandOff> m_handOff;
};

} // namespace Vorn::IPC
