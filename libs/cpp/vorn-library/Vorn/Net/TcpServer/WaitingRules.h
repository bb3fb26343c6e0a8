#pragma once

// The rules for clients that wait for a worker, and for the clients that hold one meanwhile, as
// docs/services.md states them for the RPC API, the debug HTTP API and the plug-ins' HTTP servers.
// Each constant is defined here once; the grace and the waiting limit are settings (Options).
//
// | Rule           | What the server does                                         | Set by                           |
// |----------------|--------------------------------------------------------------|----------------------------------|
// | greeting       | a protocol that speaks first is greeted as its client        | -                                |
// |                | connects, so a waiting client shows progress by its first    |                                  |
// |                | command                                                      |                                  |
// | grace          | once clients have waited this long for a worker (500 ms in   | Options::closeIdleAfterWaiting   |
// |                | the host, 1 s by default), the rules below make room for     |                                  |
// |                | them                                                         |                                  |
// | silent client  | a worker that would take a client that sent nothing within   | kFirstRequestWindow              |
// |                | its first round trip closes it instead; a greeted client     |                                  |
// |                | that never asked for anything has this long after its        |                                  |
// |                | greeting once its grace is over                              |                                  |
// | backlog        | a client that sent more than two requests (or 16 KiB) before | kLightRequests,                  |
// |                | a worker read goes back behind one that asked for less and   | kLightRequestBytes               |
// |                | waited its grace                                             |                                  |
// | fragment       | a client that sent part of its first request (16 KiB at      | kPartialOpeningBytes,            |
// |                | most) and no further step of progress for its grace gives    | kProgressBytes                   |
// |                | its turn up, as a silent one does                            |                                  |
// | idle holder    | while clients wait their grace, a client holding a worker is | Options::closeIdleAfterWaiting,  |
// |                | closed once it went the grace without progress (a request, a | kProgressBytes, kIdleRecheck     |
// |                | reply, or a step of bytes moved), one for each waiting       |                                  |
// |                | client; looked at again this often                           |                                  |
// | send patience  | a reply whose client has not taken a byte for this long      | kSendPatience                    |
// |                | waits on its client, and may be closed as an idle holder     |                                  |
// | reader credit  | a client that has shown it reads (its receive window, seen   | kSlowReaderBytesPerSecond,       |
// |                | shut, opened again) keeps its worker for as long as a reader | kReaderCredit                    |
// |                | of 8 KB/s needs for what it took, 10 s at most               |                                  |
// | unsent cap     | at most 16 KiB of replies are queued beyond what the client  | kUnsentBytesLimit                |
// |                | took in, so one that never reads is found out after little   |                                  |
// |                | work                                                         |                                  |
// | waiting limit  | beyond 1,000 waiting connections, silent ones (and stalled   | Options::maxWaitingConnections,  |
// |                | fragments) go first, then those whose client hung up, then   | kFirstRequestWindow,             |
// |                | the oldest; the newest within their first round trip are     | kWaitingLookedAt                 |
// |                | let stay past the limit meanwhile; only the oldest few are   |                                  |
// |                | looked at                                                    |                                  |
// | answer at stop | a reply whose work the stop let finish, the "not run" lines  | kAnswerAtStopTime                |
// |                | behind it and the answer to a client that waited for a       |                                  |
// |                | worker until the stop wait this long for their client        |                                  |
// |                | altogether; a reply that would wait longer is cut            |                                  |

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Net::TcpServer {

/// How long a client greeted after its grace has to ask for something before its connection may
/// be taken, and how long a client just accepted has to send before its silence counts: a working
/// client answers a greeting within a round trip, a silent one never does.
inline constexpr std::chrono::milliseconds kFirstRequestWindow{100};
/// How often the accept loop looks for connections to take while some have waited their grace:
/// connections go idle whenever they wait for their peer, and a greeted client answers within this.
inline constexpr std::chrono::milliseconds kIdleRecheck{20};
/// What a client may have sent before a worker reads and still count as having asked for little: a
/// request or two of the usual size, not a backlog of them. Where the protocol counts its requests,
/// also no more than two of them, however small: pipelined ones are a backlog whatever their bytes.
inline constexpr int kLightRequestBytes = 16 * 1024;
inline constexpr int kLightRequests = 2;
/// A first request cut short beyond this is a large one on its way (an upload whose bytes wait in
/// the receive buffer, which may be full), not a client holding its place with a fragment.
inline constexpr int kPartialOpeningBytes = 16 * 1024;
/// Bytes a transfer moves that count as a step of progress: small enough that a transfer of a few
/// hundred bytes a second keeps its worker, big enough that a byte a second does not.
inline constexpr std::size_t kProgressBytes = 512;
/// Connections waiting for a worker beyond the limit: how many of the oldest are looked at for one
/// whose client has sent nothing (a socket call each), so a flood of accepts stays cheap.
inline constexpr std::size_t kWaitingLookedAt = 64;
/// How long a reply's send waits for the client to take bytes before the connection counts as
/// waiting on its client (and may be closed to make room for waiting ones).
inline constexpr std::chrono::milliseconds kSendPatience{1000};
/// The slowest reader a reply's send waits out between two steps of its receive window, and the
/// most it waits: a client that has shown it reads and takes a large reply at 16 KB/s is not taken
/// for waiting ones; one that stops reading after taking a lot holds its worker at most this long.
inline constexpr int64_t kSlowReaderBytesPerSecond = 8 * 1024;
inline constexpr std::chrono::seconds kReaderCredit{10};
/// Replies the system keeps queued for a client beyond what it has taken in. A client that never
/// reads then blocks the server's sends after a little work instead of after megabytes of it (the
/// send buffer grows that far on a fast link), so it is found out, and made room of, early.
inline constexpr int kUnsentBytesLimit = 16 * 1024;
/// What the answers a connection sends once the server stops may wait for their client: a reply
/// whose work the stop let finish, the "not run" lines behind it, and the answer to a client that
/// waited for a worker until the stop. A client that does not read them does not hold the stop.
inline constexpr std::chrono::seconds kAnswerAtStopTime{2};

/// Decides the rules above on what the server saw of its connections: which waiting or idle
/// connection goes first, which defers, and when to look again. The server makes the socket probes
/// (what a client sent, whether it hung up) and hands them in with `now` from its time source; the
/// rules make none and read no clock. Not thread-safe: the server's lock guards it. atRunStart and
/// beyondLimit read only the settings, so the server decides them on a copy while it probes
/// outside its lock.
class VORN_API WaitingRules {
public:
    using Point = std::chrono::steady_clock::time_point;

    /// A connection waiting for a worker, as the server saw it.
    struct Waiting {
        /// Its task exists: one without is being admitted right now, and is passed over.
        bool admitted = true;
        /// Listed as waiting (its accept, in effect).
        Point since;
        /// When its connection was accepted.
        Point accepted;
        /// Whether what it sent can show progress (Connection::canShowOpening); it shows none otherwise.
        bool canShowOpening = true;
        /// Bytes it sent, unread (Connection::sentBeforeServed): 0 where it sent nothing or cannot show.
        int sentBytes = 0;
        /// Whole requests in them as the protocol counts them; negative where it does not.
        int requests = -1;
        /// Where it sent part of its first request and not one whole: when that last grew by a step
        /// of progress (openingProgress).
        std::optional<Point> partialSince;
        /// Its client ended its sending (most often: closed) before a worker read anything.
        bool hungUp = false;
        /// Found to have sent a backlog of requests before: for good, it is not probed again.
        bool backlog = false;
    };

    /// A connection whose protocol waits on its client (Connection::awaiting).
    struct Holder {
        Point accepted;
        /// Its last progress.
        Point since;
        /// Greeted on accept, and has asked for nothing since.
        bool fresh = false;
    };

    /// What the fragment rule remembers of a waiting client's first request between two looks.
    struct OpeningSample {
        int bytes = 0;
        Point at;
    };

    enum class Turn { Serve, Close, Defer };

    /// Fills in what a client sent (sentBytes, requests, partialSince, hungUp) of the entry at an
    /// index: a socket call or two, made only for the entries a rule looks at.
    using Probe = std::function<void(std::size_t, Waiting&)>;

    struct LimitDecision {
        /// Indices into the entries looked at, in the order they go.
        std::vector<std::size_t> close;
        /// Some past the limit are let stay for their first round trip: look again once it is over.
        bool deferred = false;
    };

    struct IdleDecision {
        /// How many to close: one for each waiting connection that waited its grace and is not yet
        /// promised the worker of one closed before.
        std::size_t wanted = 0;
        /// Indices into the holders, longest without progress first: the server takes the first
        /// `wanted` of them that it can (one whose client sent its next request already it cannot).
        std::vector<std::size_t> candidates;
        /// How long the accept loop may wait before it looks again; 0: until a client comes.
        std::chrono::milliseconds nextCheck{0};
    };

    /// `grace`: Options::closeIdleAfterWaiting (0: never); `maxWaiting`: Options::maxWaitingConnections.
    WaitingRules(std::chrono::milliseconds grace, std::size_t maxWaiting);

    /// Whether the entry has waited its grace at `now`; the rules at a run's start and for idle
    /// holders apply only while some did.
    bool starved(const Waiting& waiting, Point now) const;
    /// Whether a connection listed as waiting `since` has waited its grace at `now`, admitted or
    /// not: the server's list is oldest first, so those that did lead it, and a look for the starved
    /// stops at the first that did not.
    bool waitedGrace(Point since, Point now) const;
    /// Whether the client sent more than a request or two before a worker read.
    static bool sentBacklog(const Waiting& waiting);

    /// A worker takes `candidate`; `others` are the other waiting entries, probed where starved
    /// and not marked as a backlog. Close: a silent client or a stalled fragment while others
    /// starve. Defer: a backlog while a client that asked for little starves. Marks the others
    /// found to have sent a backlog.
    Turn atRunStart(const Waiting& candidate, std::vector<Waiting>& others, Point now) const;
    /// The same, with others that `probe` fills in when the backlog rule first looks at them: it
    /// looks only until it finds one that asked for little, not at every starved one on each start.
    Turn atRunStart(const Waiting& candidate, std::vector<Waiting>& others, Point now, const Probe& probe) const;
    /// atRunStart in its two steps, for a server that hands the rules only what each looks at. Once
    /// some other starves: the candidate's own turn where its client decides it (Close, or Serve
    /// where it asked for little); empty where it sent a backlog, whose turn the starved decide.
    std::optional<Turn> ownTurnAtRunStart(const Waiting& candidate, Point now) const;
    /// Then, for a candidate with a backlog: Defer behind the first of `starved` (the others that
    /// starve and are not marked a backlog, oldest first) that asked for little, filled in by `probe`
    /// as they are looked at; Serve where none did. Marks those found to have sent a backlog.
    Turn behindStarved(std::vector<Waiting>& starved, Point now, const Probe& probe) const;
    /// A worker took a waiting connection (Serve).
    void workerTookWaiting();
    /// No connection waits any more: no room being made is owed to anyone.
    void noneWaiting();

    /// Beyond the waiting limit: which of the oldest `looked` (the list's first entries, oldest
    /// first) go, with `total` listed in all and the newest listed at `newestSince`. The entries
    /// are probed already.
    LimitDecision beyondLimit(const std::vector<Waiting>& looked, std::size_t total, Point newestSince,
                              Point now) const;
    /// The same, with entries that `probe` fills in when first looked at: those past the oldest few
    /// that are not closed, and all of them while the newest are within their round trip, are never
    /// probed, so a flood of accepts beyond the limit costs each accept a few probes, not the list's.
    LimitDecision beyondLimit(std::vector<Waiting>& looked, std::size_t total, Point newestSince, Point now,
                              const Probe& probe) const;
    /// How many of the oldest the server probes for beyondLimit with `total` listed.
    std::size_t lookedAtBeyondLimit(std::size_t total) const;

    /// Which holders to close for the waiting connections (only `admitted` and `since` are read
    /// of them: of those that waited their grace, and of the oldest, so the head of an oldest-first
    /// list up to the first that has not waited it decides as the whole list does; the holders are
    /// read only while one starves). Forgets the rooms promised once none was made for a whole grace.
    IdleDecision idleToClose(const std::vector<Waiting>& waiting, const std::vector<Holder>& holders, Point now);
    /// The server closed `count` holders at `now`: each promises its worker to a waiting one.
    void closedForRoom(std::size_t count, Point now);

    /// The first request of a waiting client, looked at again with `bytes` sent and `requests`
    /// whole ones in them: when it last grew by a step of progress, while it is a fragment (nothing
    /// whole yet, 16 KiB at most); empty otherwise. A trickle never makes a step.
    static std::optional<Point> openingProgress(OpeningSample& sample, int bytes, int requests, Point now);
    /// The time a reply's send waits on its client before it counts as waiting on it, for a socket
    /// time-out of `limit` (0: none).
    static std::chrono::milliseconds sendPatience(std::chrono::milliseconds limit);
    /// Until when a client that has shown it reads keeps its worker after taking `bytes` at `now`,
    /// with the credit it had until `previous`.
    static Point readerCreditUntil(Point previous, Point now, int bytes);
    /// Whether a send after the stop may still wait for its client, the first such send at `first`.
    static bool answerAtStopAllowed(Point first, Point now);

private:
    bool stalledOpening(const Waiting& waiting, Point now) const;

    std::chrono::milliseconds m_grace;
    std::size_t m_maxWaiting;
    Point m_lastIdleClose{};
    /// Connections closed to make room whose worker has not yet taken a waiting one.
    std::size_t m_roomsMaking = 0;
};

} // namespace Vorn::Net::TcpServer
