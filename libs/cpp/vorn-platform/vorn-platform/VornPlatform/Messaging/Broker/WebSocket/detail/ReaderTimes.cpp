/*
 * Keeps one reader's backlog and progress times from what the caller reports, and orders clients
 * for closing.
 */
#include <VornPlatform/Messaging/Broker/WebSocket/detail/ReaderTimes.h>

#include <algorithm>

namespace VornPlatform::Messaging::Broker::WebSocket::detail {

void ReaderTimes::noteBacklog(size_t unsent, uint64_t sentInAll, TimePoint now)
{
    if (unsent <= m_backlogLevel) {
        m_backlogSince.reset();
    } else if (!m_backlogSince || sentInAll - m_backlogSent > m_backlogLevel) {
        m_backlogSince = now;
        m_backlogSent = sentInAll;
    }
}

void ReaderTimes::looked(uint64_t leftInAll, bool peerShut, TimePoint now)
{
    m_lookedAt = now;
    // Only bytes that leave after a look found the window shut count as taken.
    if (leftInAll > m_leftSeen && m_peerShut) {
        m_lastTaken = now;
    }
    m_leftSeen = std::max(m_leftSeen, leftInAll);
    m_peerShut = peerShut;
}

std::optional<ReaderTimes::TimePoint> ReaderTimes::graceEnds(std::chrono::milliseconds grace) const
{
    if (!m_backlogSince) {
        return std::nullopt;
    }
    return *m_backlogSince + grace;
}

bool ReaderTimes::tooSlow(TimePoint now, std::chrono::milliseconds grace) const
{
    return m_backlogSince && now - *m_backlogSince >= grace;
}

bool goesBefore(const ReaderStanding& mine, const ReaderStanding& theirs)
{
    if (mine.stalledSince != theirs.stalledSince) {
        // A stalled client goes before one that is not; of two stalled clients, the earlier stall
        // goes first.
        return mine.stalledSince && (!theirs.stalledSince || *mine.stalledSince < *theirs.stalledSince);
    }
    return mine.untaken > theirs.untaken;
}

} // namespace VornPlatform::Messaging::Broker::WebSocket::detail
