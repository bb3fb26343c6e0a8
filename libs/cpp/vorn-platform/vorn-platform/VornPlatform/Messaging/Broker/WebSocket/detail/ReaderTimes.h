#pragma once

#include <Vorn/TimeSource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

/// The times by which the broker judges a client as a reader: since when a backlog has lasted
/// (for the grace period) and since when the client has taken no byte (for the order in which
/// clients are closed at the server's bound). It reads no clock and touches no socket: the caller
/// hands in the time and what it saw, and asks for the decisions. Single-threaded by contract
/// (the loop's thread).
class ReaderTimes {
public:
    using TimePoint = Vorn::TimeSource::SteadyPoint;

    /// How often a queue that waits looks at its socket while frames are added to it.
    static constexpr std::chrono::milliseconds lookEvery{20};

    /// What waits above `level` bytes from now on marks a backlog.
    void setBacklogLevel(size_t level) { m_backlogLevel = level; }

    /// Bytes begin to wait in an empty queue at `now`: the peer has taken everything so far.
    void startWaiting(TimePoint now) { m_lastTaken = now; }
    /// A send handed bytes to the socket at `now`: the peer made room for them.
    void sent(TimePoint now) { m_lastTaken = now; }
    /// What waits changed at `now`: `unsent` bytes wait, `sentInAll` have been sent since the start.
    /// A backlog starts when more than the level waits, ends when it falls to the level, and starts
    /// again when the peer has taken more than the level since it started.
    void noteBacklog(size_t unsent, uint64_t sentInAll, TimePoint now);
    /// A look at the socket at `now`: `leftInAll` bytes have left it for the peer since the start,
    /// and the peer's window is shut (`peerShut`) now. Bytes that left after the peer had shut its
    /// window at the last look count as taken; bytes that only fill a window still open tell nothing.
    void looked(uint64_t leftInAll, bool peerShut, TimePoint now);
    /// A look at `now` that the socket did not answer: what was seen before stands.
    void lookedInVain(TimePoint now) { m_lookedAt = now; }

    /// Whether bytes that wait are due for a look at the socket at `now`.
    bool lookDue(TimePoint now) const { return now - m_lookedAt >= lookEvery; }
    /// Since when more than the backlog level has waited without once falling to it and without
    /// the peer taking more than the level meanwhile; empty while it has not.
    std::optional<TimePoint> backlogSince() const { return m_backlogSince; }
    /// When the backlog outlasts `grace`: where the next look at it is due.
    std::optional<TimePoint> graceEnds(std::chrono::milliseconds grace) const;
    /// Whether the backlog has lasted `grace` at `now`: the client is too slow and is closed.
    bool tooSlow(TimePoint now, std::chrono::milliseconds grace) const;
    /// When the peer last took a byte (or when bytes began to wait for it).
    TimePoint lastTaken() const { return m_lastTaken; }

private:
    size_t m_backlogLevel = SIZE_MAX;
    std::optional<TimePoint> m_backlogSince;
    /// sentInAll when m_backlogSince was last set.
    uint64_t m_backlogSent = 0;
    TimePoint m_lastTaken{};
    /// What had left the socket for the peer at the last look, whether the peer's window was shut
    /// then, and when that was.
    uint64_t m_leftSeen = 0;
    bool m_peerShut = false;
    TimePoint m_lookedAt{};
};

/// Where a client stands when the server must close one to keep within its bound.
struct ReaderStanding {
    /// Since when its bytes have waited without it taking any; empty while nothing waits.
    std::optional<ReaderTimes::TimePoint> stalledSince;
    /// What it leaves untaken.
    size_t untaken = 0;
};

/// Whether the client at `mine` is closed before the one at `theirs`: the one whose queue has gone
/// longest without the client taking a byte, then the one holding more. A client that reads is
/// never judged on bytes that piled up while it was simply not served.
bool goesBefore(const ReaderStanding& mine, const ReaderStanding& theirs);

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
