#include <Vorn/Platform/Budget.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/BudgetRoom.h>

#include <algorithm>

namespace VornPlatform::Api {

namespace {

/// Room left of `limit` with `used` taken.
std::size_t roomOf(std::size_t limit, std::size_t used)
{
    return limit - std::min(used, limit);
}

} // namespace

BudgetRoom::Limits BudgetRoom::Limits::ofClients(std::size_t clientsLimit, bool partForEachClient)
{
    Limits limits;
    limits.whole = clientsLimit * 2;
    // The parts of the whole as every budget of the host shares them out.
    limits.clients = Vorn::Platform::Budget::clientsPart(limits.whole);
    limits.client = partForEachClient ? Vorn::Platform::Budget::oneClientPart(limits.whole) : limits.clients;
    limits.partForEachClient = partForEachClient;
    return limits;
}

BudgetRoom::BudgetRoom(Limits limits, std::chrono::milliseconds stallLimit) : m_limits(limits), m_stallLimit(stallLimit)
{
}

void BudgetRoom::add(Holder& holder)
{
    m_holders.push_back(&holder);
}

void BudgetRoom::remove(Holder& holder)
{
    giveBack(holder, holder.bytes);
    const auto found = std::find(m_holders.begin(), m_holders.end(), &holder);
    if (found != m_holders.end()) {
        m_holders.erase(found);
    }
}

void BudgetRoom::take(Holder& holder, std::size_t bytes)
{
    holder.bytes += bytes;
    m_all += bytes;
    if (holder.outside) {
        m_clients += bytes;
        if (m_limits.partForEachClient) {
            m_byClient[holder.client] += bytes;
        }
    }
}

void BudgetRoom::giveBack(Holder& holder, std::size_t bytes)
{
    holder.bytes -= bytes;
    m_all -= bytes;
    if (holder.outside) {
        m_clients -= bytes;
        const auto found = m_byClient.find(holder.client);
        if (found != m_byClient.end() && (found->second -= bytes) == 0) {
            m_byClient.erase(found);
        }
    }
}

void BudgetRoom::setOwner(Holder& holder, bool outside, uint64_t client)
{
    const std::size_t bytes = holder.bytes;
    giveBack(holder, bytes);
    holder.outside = outside;
    holder.client = client;
    take(holder, bytes);
}

std::size_t BudgetRoom::usedByClient(uint64_t client) const
{
    const auto found = m_byClient.find(client);
    return found == m_byClient.end() ? 0 : found->second;
}

std::size_t BudgetRoom::limitOf(Part part) const
{
    return part == Part::Client ? m_limits.client : part == Part::Clients ? m_limits.clients : m_limits.whole;
}

std::size_t BudgetRoom::heldIn(Part part, const Holder& asking) const
{
    return part == Part::Client ? usedByClient(asking.client) : part == Part::Clients ? m_clients : m_all;
}

BudgetRoom::Part BudgetRoom::shortPart(const Holder& asking, std::size_t bytes, const Usage& usage) const
{
    if (bytes > roomOf(m_limits.whole, usage.all)) {
        return Part::Whole;
    }
    if (!asking.outside) {
        return Part::None;
    }
    if (bytes > roomOf(m_limits.clients, usage.clients)) {
        return Part::Clients;
    }
    return m_limits.partForEachClient && bytes > roomOf(m_limits.client, usage.own) ? Part::Client : Part::None;
}

bool BudgetRoom::countsIn(Part part, const Holder& holder, const Holder& asking)
{
    switch (part) {
    case Part::Whole:
        return true;
    case Part::Clients:
        return holder.outside;
    case Part::Client:
        return holder.outside && asking.outside && holder.client == asking.client;
    default:
        return false;
    }
}

BudgetRoom::Part BudgetRoom::makeRoom(const Holder& asking, std::size_t bytes,
                                      std::chrono::steady_clock::time_point now, const Kept* kept)
{
    Usage usage{m_all, m_clients, asking.outside && m_limits.partForEachClient ? usedByClient(asking.client) : 0};
    if (kept != nullptr) {
        // Kept for another: taken as it would be held, in the parts its asker's bytes count in.
        usage.all += kept->bytes;
        usage.clients += kept->outside ? kept->bytes : 0;
        usage.own += m_limits.partForEachClient && asking.outside && kept->outside && kept->client == asking.client
                         ? kept->bytes
                         : 0;
    }
    Part part = shortPart(asking, bytes, usage);
    if (part == Part::None) {
        return part;
    }
    // The holders past the stall, the one without progress longest first (of those stalled as long,
    // the one listed first).
    struct Stalled {
        Holder* holder;
        std::chrono::steady_clock::time_point since;
        bool chosen;
    };
    std::vector<Stalled> stalled;
    for (Holder* holder : m_holders) {
        if (holder == &asking || holder->wasCut || holder->bytes == 0 || !holder->stalledSince) {
            continue;
        }
        const auto since = holder->stalledSince();
        if (since && Vorn::longerThan(now - *since, m_stallLimit)) {
            stalled.push_back({holder, *since, false});
        }
    }
    std::stable_sort(stalled.begin(), stalled.end(),
                     [](const Stalled& a, const Stalled& b) { return a.since < b.since; });
    // First the room they would make: the part that is short takes the next of its own holders, until
    // everything fits. Nobody is cut for room that would not suffice.
    while (part != Part::None) {
        if (bytes > limitOf(part)) {
            return part; // more than the part holds at all: nobody's room makes it fit
        }
        const auto next = std::find_if(stalled.begin(), stalled.end(), [&](const Stalled& candidate) {
            return !candidate.chosen && countsIn(part, *candidate.holder, asking);
        });
        if (next == stalled.end()) {
            return part;
        }
        next->chosen = true;
        const Holder& holder = *next->holder;
        usage.all -= holder.bytes;
        usage.clients -= holder.outside ? holder.bytes : 0;
        usage.own -= m_limits.partForEachClient && countsIn(Part::Client, holder, asking) ? holder.bytes : 0;
        part = shortPart(asking, bytes, usage);
    }
    // Then the cuts, in the same order. Their bytes are free at once: each connection ends without
    // sending or reading on.
    for (const Stalled& candidate : stalled) {
        if (!candidate.chosen) {
            continue;
        }
        Holder& holder = *candidate.holder;
        holder.wasCut = true;
        giveBack(holder, holder.bytes);
        if (holder.cut) {
            holder.cut();
        }
    }
    return Part::None;
}

} // namespace VornPlatform::Api
