#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace VornPlatform::Api {

/// What one of the API's memory budgets (LineBudget, ReplyBudget) holds, by caller, and the room made
/// in it for a caller that does not fit: the one rule both budgets keep.
///
/// Shared out as the bus's budgets are (Vorn::Platform::Budget::clientsPart, oneClientPart): outside
/// clients hold at most half of the whole together and, where the budget keeps a part for each, one
/// of them a quarter; the host's own work is bounded by the whole only. Room is taken only from
/// holders whose clients have made no progress for longer than the budget's stall limit, only
/// holders of the part that is short, the one without progress longest first, as few as make the
/// room, and only where they make enough: when cutting every such holder would still not let the
/// asker fit, nobody is cut. Not thread-safe: the lock of the budget that owns it guards it and its
/// holders.
class BudgetRoom {
public:
    /// Which part something did not fit.
    enum class Part { None, Client, Clients, Whole };

    /// What one connection (or one request of the debug API) holds, as the budget counts it.
    struct Holder {
        std::size_t bytes = 0;
        /// An outside client's (held to the clients' part), and which client (held to its own part).
        bool outside = false;
        uint64_t client = 0;
        /// It was cut for another caller's room: its client is gone and it holds nothing more.
        bool wasCut = false;
        /// Since when its client has made no progress, while it may be cut for that; empty otherwise.
        /// Runs under the budget's lock: must not block.
        std::function<std::optional<std::chrono::steady_clock::time_point>()> stalledSince;
        /// Closes its connection so that what it waits for fails. Runs under the budget's lock: must
        /// not block.
        std::function<void()> cut;
    };

    /// The most each part holds.
    struct Limits {
        std::size_t whole = 0;
        std::size_t clients = 0;
        /// One outside client's part; the clients' part where there is none for each.
        std::size_t client = 0;
        bool partForEachClient = false;

        /// The parts of a budget whose outside clients together may hold `clientsLimit`: the whole is
        /// twice as much, and where `partForEachClient`, one outside client holds its own part besides.
        static Limits ofClients(std::size_t clientsLimit, bool partForEachClient);
    };

    /// `stallLimit`: how long a holder's client goes without progress before its room may be taken.
    BudgetRoom(Limits limits, std::chrono::milliseconds stallLimit);

    /// Lists `holder` among those room may be taken from; remove() gives back what it holds and
    /// forgets it.
    void add(Holder& holder);
    void remove(Holder& holder);

    /// Counts `bytes` more held by `holder` (which must fit: see makeRoom).
    void take(Holder& holder, std::size_t bytes);
    /// Gives `bytes` of what `holder` holds back.
    void giveBack(Holder& holder, std::size_t bytes);
    /// Whose `holder`'s bytes are from now on: what it holds moves to that part.
    void setOwner(Holder& holder, bool outside, uint64_t client);

    /// Room kept for another asker (an earlier one, waiting for its turn): an ask fits only beside it.
    struct Kept {
        std::size_t bytes = 0;
        bool outside = false;
        uint64_t client = 0;
    };

    /// Whether `bytes` more of `asking` fit at `now`, beside the room `kept` for another (none when
    /// null). Where they do not, the stalled holders (see the class) that make enough room are cut
    /// (wasCut, their bytes given back, cut() called), the one without progress longest first, and
    /// none when they would not make enough. The part still short, None when they fit.
    Part makeRoom(const Holder& asking, std::size_t bytes, std::chrono::steady_clock::time_point now,
                  const Kept* kept = nullptr);

    /// The most a part holds, and what it holds now (the Client part: `asking`'s client's).
    std::size_t limitOf(Part part) const;
    std::size_t heldIn(Part part, const Holder& asking) const;

    std::size_t used() const { return m_all; }
    std::size_t usedByClients() const { return m_clients; }
    std::size_t usedByClient(uint64_t client) const;

private:
    /// What the parts hold, as it would be with some holders cut.
    struct Usage {
        std::size_t all = 0;
        std::size_t clients = 0;
        std::size_t own = 0;
    };
    Part shortPart(const Holder& asking, std::size_t bytes, const Usage& usage) const;
    /// Whether `holder`'s bytes count in `part` for `asking`.
    static bool countsIn(Part part, const Holder& holder, const Holder& asking);

    const Limits m_limits;
    const std::chrono::milliseconds m_stallLimit;
    std::size_t m_all = 0;
    std::size_t m_clients = 0;
    /// Outside clients' bytes by client, where each has a part.
    std::unordered_map<uint64_t, std::size_t> m_byClient;
    std::vector<Holder*> m_holders;
};

} // namespace VornPlatform::Api
