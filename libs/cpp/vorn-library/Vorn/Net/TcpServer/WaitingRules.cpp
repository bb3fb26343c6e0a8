#include <Vorn/Net/TcpServer/WaitingRules.h>

#include <algorithm>

namespace Vorn::Net::TcpServer {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

} // namespace

WaitingRules::WaitingRules(std::chrono::milliseconds grace, std::size_t maxWaiting)
    : m_grace(grace), m_maxWaiting(maxWaiting)
{
}

bool WaitingRules::starved(const Waiting& waiting, Point now) const
{
    return waiting.admitted && waitedGrace(waiting.since, now);
}

bool WaitingRules::waitedGrace(Point since, Point now) const
{
    return m_grace.count() > 0 && since <= now - m_grace;
}

bool WaitingRules::sentBacklog(const Waiting& waiting)
{
    return waiting.sentBytes > kLightRequestBytes || (waiting.sentBytes > 0 && waiting.requests > kLightRequests);
}

bool WaitingRules::stalledOpening(const Waiting& waiting, Point now) const
{
    return waiting.partialSince && *waiting.partialSince <= now - m_grace;
}

WaitingRules::Turn WaitingRules::atRunStart(const Waiting& candidate, std::vector<Waiting>& others, Point now) const
{
    return atRunStart(candidate, others, now, [](std::size_t, Waiting&) {});
}

WaitingRules::Turn WaitingRules::atRunStart(const Waiting& candidate, std::vector<Waiting>& others, Point now,
                                            const Probe& probe) const
{
    if (std::none_of(others.begin(), others.end(), [&](const Waiting& w) { return starved(w, now); })) {
        return Turn::Serve;
    }
    if (const std::optional<Turn> own = ownTurnAtRunStart(candidate, now)) {
        return *own;
    }
    return behindStarved(others, now, probe);
}

std::optional<WaitingRules::Turn> WaitingRules::ownTurnAtRunStart(const Waiting& candidate, Point now) const
{
    // A client that let its first round trip pass without a word, or sent a fragment of its first
    // request and nothing more for its grace, gives its turn up at once: on a worker it would wait
    // for the rest and be taken for the starved ones, one round of room-making later, and a flood
    // of such clients would stand between those and the workers for as many rounds.
    if ((candidate.sentBytes == 0 && candidate.canShowOpening && candidate.accepted <= now - kFirstRequestWindow) ||
        stalledOpening(candidate, now)) {
        return Turn::Close;
    }
    if (!sentBacklog(candidate)) {
        return Turn::Serve;
    }
    return std::nullopt;
}

WaitingRules::Turn WaitingRules::behindStarved(std::vector<Waiting>& starvedOnes, Point now, const Probe& probe) const
{
    // A client that piled up a backlog of requests while it waited goes back behind one that asked
    // for little and has waited its grace: a flood of clients that pipeline requests (and may never
    // read a reply) cannot keep a normal one from the workers for as long as it takes to serve them.
    for (std::size_t i = 0; i < starvedOnes.size(); ++i) {
        Waiting& other = starvedOnes[i];
        if (other.backlog || !starved(other, now)) {
            continue;
        }
        probe(i, other);
        if (other.sentBytes <= 0) {
            continue;
        }
        if (sentBacklog(other)) {
            other.backlog = true; // for good: what it sent only grows while it waits
        } else if (!stalledOpening(other, now)) {
            return Turn::Defer; // one stalled gives its turn up when it comes: no reason to wait behind it
        }
    }
    return Turn::Serve;
}

void WaitingRules::workerTookWaiting()
{
    // The worker of a connection closed to make room (or any other) has taken a waiting one.
    m_roomsMaking = m_roomsMaking > 0 ? m_roomsMaking - 1 : 0;
}

void WaitingRules::noneWaiting()
{
    m_roomsMaking = 0;
}

std::size_t WaitingRules::lookedAtBeyondLimit(std::size_t total) const
{
    // Each connection closed lets the look reach one further.
    const std::size_t excess = total > m_maxWaiting ? total - m_maxWaiting : 0;
    return std::min(total, kWaitingLookedAt + excess);
}

WaitingRules::LimitDecision WaitingRules::beyondLimit(const std::vector<Waiting>& looked, std::size_t total,
                                                      Point newestSince, Point now) const
{
    std::vector<Waiting> probed = looked;
    return beyondLimit(probed, total, newestSince, now, [](std::size_t, Waiting&) {});
}

WaitingRules::LimitDecision WaitingRules::beyondLimit(std::vector<Waiting>& looked, std::size_t total,
                                                      Point newestSince, Point now, const Probe& probe) const
{
    // Clients that hold connections open by the thousand send nothing; one that sent its request
    // has made progress, and goes only when the oldest all did too. A client that sent a fragment of
    // its first request and nothing more holds its place as a silent one does: it goes before any
    // that sent a whole request, first if it stalled for its grace, else once it let a round trip
    // pass without a step of progress.
    LimitDecision decision;
    const Point freshSince = now - kFirstRequestWindow;
    const Point stalledSince = now - std::max(m_grace, std::chrono::milliseconds(kFirstRequestWindow));
    std::vector<bool> closed(looked.size(), false);
    std::vector<bool> probed(looked.size(), false);
    const bool lookedAtAll = looked.size() == total;
    while (total - decision.close.size() > m_maxWaiting) {
        std::size_t oldestSilent = kNone;
        std::size_t oldestPartial = kNone;
        std::size_t oldestHungUp = kNone;
        std::size_t oldest = kNone;
        std::size_t newest = kNone;
        std::size_t seen = 0;
        for (std::size_t i = 0; i < looked.size(); ++i) {
            if (closed[i]) {
                continue;
            }
            newest = i;
            if (seen++ >= kWaitingLookedAt || oldestSilent != kNone) {
                continue;
            }
            Waiting& w = looked[i];
            if (!w.admitted) {
                continue; // being admitted right now
            }
            if (oldest == kNone) {
                oldest = i;
            }
            // One just accepted has had no round trip to send in yet: its silence says nothing.
            if (w.since > freshSince) {
                continue;
            }
            if (!probed[i]) {
                probed[i] = true;
                probe(i, w);
            }
            if (w.sentBytes == 0 || (w.partialSince && *w.partialSince <= stalledSince)) {
                oldestSilent = i;
                continue;
            }
            if (w.partialSince && *w.partialSince <= freshSince && oldestPartial == kNone) {
                oldestPartial = i;
            }
            // One that sent its request and then hung up goes before those that still wait: its
            // turn would answer nobody.
            if (!w.partialSince && oldestHungUp == kNone && w.hungUp) {
                oldestHungUp = i;
            }
        }
        std::size_t victim = oldestSilent != kNone   ? oldestSilent
                             : oldestHungUp != kNone ? oldestHungUp
                                                     : oldestPartial;
        if (victim == kNone) {
            // The newest are still within their round trip: they prove silent (and go first) or
            // send, soon. Until then the list is let past its limit rather than the oldest cut.
            const Point newestListed = lookedAtAll && newest != kNone ? looked[newest].since : newestSince;
            if (newestListed > freshSince) {
                decision.deferred = true;
                break;
            }
            victim = oldest;
        }
        if (victim == kNone) {
            break;
        }
        closed[victim] = true;
        decision.close.push_back(victim);
    }
    return decision;
}

WaitingRules::IdleDecision WaitingRules::idleToClose(const std::vector<Waiting>& waiting,
                                                     const std::vector<Holder>& holders, Point now)
{
    IdleDecision decision;
    if (m_grace.count() <= 0 || waiting.empty()) {
        return decision;
    }
    const Point waitedSince = now - m_grace;
    // A connection closed to make room whose worker took nobody for a whole grace (it ends slowly,
    // or the waiting ones went meanwhile) promises nothing any more.
    if (m_lastIdleClose <= waitedSince) {
        m_roomsMaking = 0;
    }
    const auto due = static_cast<std::size_t>(
        std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return starved(w, now); }));
    // Many rooms are made at once when many wait, but none twice for the same waiting connection.
    decision.wanted = due > m_roomsMaking ? due - m_roomsMaking : 0;
    if (decision.wanted > 0) {
        std::vector<std::pair<Point, std::size_t>> idle; // since the progress it lacks, index
        for (std::size_t i = 0; i < holders.size(); ++i) {
            const Holder& holder = holders[i];
            if (holder.fresh) {
                // Greeted, and never asked for anything since its accept: once its grace is over
                // and it let a round trip pass, it is the connection without progress longest.
                if (holder.accepted <= waitedSince && holder.since <= now - std::min(m_grace, kFirstRequestWindow)) {
                    idle.emplace_back(holder.accepted, i);
                }
            } else if (holder.since <= waitedSince) {
                // Taken only once without progress the whole grace: a transfer that keeps moving,
                // or a client between two commands, never is.
                idle.emplace_back(holder.since, i);
            }
        }
        std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : idle) {
            decision.candidates.push_back(entry.second);
        }
    }
    // Not yet due ones are looked at again when the oldest of them is; while some are due, soon
    // again, as connections go idle whenever they wait for their peer.
    decision.nextCheck = due == 0 ? std::chrono::ceil<std::chrono::milliseconds>(waiting.front().since - waitedSince)
                                  : std::min(m_grace, std::chrono::milliseconds(kIdleRecheck));
    decision.nextCheck = std::max(decision.nextCheck, std::chrono::milliseconds(1));
    return decision;
}

void WaitingRules::closedForRoom(std::size_t count, Point now)
{
    if (count > 0) {
        m_lastIdleClose = now;
        m_roomsMaking += count;
    }
}

std::optional<WaitingRules::Point> WaitingRules::openingProgress(OpeningSample& sample, int bytes, int requests,
                                                                 Point now)
{
    if (bytes <= 0 || bytes > kPartialOpeningBytes || requests != 0) {
        return std::nullopt;
    }
    // Judged by samples: the bytes seen grew by a step since the last one that did. A trickle of a
    // byte now and then never makes one, however often it is looked at.
    if (bytes >= sample.bytes + static_cast<int>(kProgressBytes)) {
        sample.bytes = bytes;
        sample.at = now;
    }
    return sample.at;
}

std::chrono::milliseconds WaitingRules::sendPatience(std::chrono::milliseconds limit)
{
    return limit.count() > 0 ? std::min(limit, std::chrono::milliseconds(kSendPatience)) : kSendPatience;
}

WaitingRules::Point WaitingRules::readerCreditUntil(Point previous, Point now, int bytes)
{
    // A reader's receive window opens a large step at a time, so between two steps the sends of a
    // slow reader move nothing for as long as it takes to read one: bytes it took count as progress
    // for the time a slow reader needs to read them, up to a cap.
    const std::chrono::steady_clock::duration credit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) * bytes /
        kSlowReaderBytesPerSecond;
    return std::min(std::max(previous, now) + credit, now + std::chrono::steady_clock::duration(kReaderCredit));
}

bool WaitingRules::answerAtStopAllowed(Point first, Point now)
{
    return now - first <= kAnswerAtStopTime;
}

} // namespace Vorn::Net::TcpServer
