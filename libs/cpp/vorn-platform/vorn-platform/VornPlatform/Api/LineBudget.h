#pragma once

#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Api/BudgetRoom.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace Vorn {
class TimeSource;
}

namespace VornPlatform::Api {

/// The bytes of requests in flight the connections of the RPC API and the debug HTTP API hold at a
/// time, with what their calls cost besides: past the limit a request is refused instead of taking
/// more memory.
///
/// Shared out by caller (BudgetRoom): outside clients (every RPC client, a PHP worker of the host's included
/// while it serves a client's call or nobody in particular; every request of the debug API) hold at
/// most `clientsLimit` together, which is half of the whole; a PHP worker serving the host's own
/// work is bounded by the whole only, so the host's calls fit whatever outside clients hold. When a request does not
/// fit, the holders that wait on their client inside a request without progress (no `progressBytes` arrived) for
/// longer than `stallLimit` make room, the one without progress longest first, where that makes enough room: their
/// connection is closed. A request whose bytes keep arriving, and one whose call runs, is never cut; without room
/// the request is refused and nobody is cut. Thread-safe.
class LineBudget {
public:
    /// A request waiting on its client gives its room up after longer than this without progress,
    /// when another caller needs it and that makes enough room.
    static constexpr std::chrono::milliseconds stallLimit{2000};
    /// Bytes of a request arriving: progress once they add up to this much.
    static constexpr std::size_t progressBytes = 16 * 1024;

    /// What outside clients together may hold; the whole is twice as much. `time` judges progress
    /// (the system's clock unless given).
    explicit LineBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    LineBudget(const LineBudget&) = delete;
    LineBudget& operator=(const LineBudget&) = delete;

    /// What one connection (or one request of the debug API) holds; given back as it goes.
    ///
    /// Used by one thread at a time, its owner's (the connection's). It can be cut only while it waits
    /// on its client (awaitClient(true) until awaitClient(false)), and nobody but its owner changes it
    /// otherwise: outside that wait what it holds, whose it is and whether it was cut are read without
    /// the budget's lock, and only what changes the shared count (and the end of a wait, which a cut
    /// may race) takes it. A request served so takes the lock for its line's charge, its release and
    /// the buffer's charge after it, and the end of each wait on its client.
    class Holder {
    public:
        /// `outside`: an outside client's (held to the clients' part). `cut` closes the connection
        /// while it waits on its client; it must not block (it runs under the budget's lock).
        Holder(std::shared_ptr<LineBudget> budget, bool outside, std::function<void()> cut = {});
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        /// Holds `bytes` in all, when more than now; false (nothing changed) when they do not fit,
        /// after stalled holders made what room they could, or it was cut.
        bool holdAtLeast(std::size_t bytes);
        /// Holds `bytes` more; false (nothing changed) as above.
        bool add(std::size_t bytes);
        /// Gives everything back.
        void release();
        /// Holds `bytes` at most: gives back what it holds beyond them.
        void lowerTo(std::size_t bytes);
        std::size_t held() const;
        /// As held(), by its owner outside a wait on its client: no lock.
        std::size_t heldByOwner() const { return m_room.bytes; }
        /// Whether it is an outside client's: a worker of the host that has ended is one from then on.
        void setOutside(bool outside);
        /// The request made progress (its bytes arrived, or it was answered): the stall counts from here.
        void noteProgress();
        /// Bytes of a request arrived: progress once they add up to progressBytes.
        void arrived(std::size_t bytes);
        /// Around a wait on the client: from `true` on, the holder may be cut while stalled. Both
        /// answer false once it was cut: the connection then ends without acting on what came.
        [[nodiscard]] bool awaitClient(bool waiting);
        /// It was cut for another caller's room: its client is gone.
        bool wasCut() const;

    private:
        friend class LineBudget;
        std::shared_ptr<LineBudget> m_budget;
        /// What it holds, and how it is cut (the budget's lock guards it and the members below).
        BudgetRoom::Holder m_room;
        /// Its owner's alone: bytes arrived since the last progress.
        std::size_t m_arrived = 0;
        /// Written by its owner, read by a cut under the budget's lock (BudgetRoom::Holder::stalledSince).
        std::atomic<bool> m_waiting{false};
        std::atomic<std::chrono::steady_clock::rep> m_progressAt;
    };

    /// Bytes held by all callers, and by outside clients.
    std::size_t used() const;
    std::size_t usedByClients() const;
    std::size_t clientsLimit() const { return m_limits.clients; }

private:
    /// Whether `extra` more bytes of `asking` fit, after stalled holders made room where they could.
    bool makeRoom(Holder& asking, std::size_t extra) VORN_REQUIRES(m_mutex);

    const BudgetRoom::Limits m_limits;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    mutable Vorn::Mutex m_mutex;
    BudgetRoom m_room VORN_GUARDED_BY(m_mutex);
};

} // namespace VornPlatform::Api
