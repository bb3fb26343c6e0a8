#include <Vorn/Format.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/ReplyBudget.h>

#include <algorithm>

namespace VornPlatform::Api {

namespace {

const char* partName(ReplyBudget::Part part)
{
    switch (part) {
    case ReplyBudget::Part::Client:
        return "this API client";
    case ReplyBudget::Part::Clients:
        return "API clients";
    default:
        return "all callers";
    }
}

/// Room left of `limit` with `used` taken.
std::size_t roomOf(std::size_t limit, std::size_t used)
{
    return limit - std::min(used, limit);
}

} // namespace

ReplyBudget::ReplyBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_clientsLimit(clientsLimit), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

std::size_t ReplyBudget::used() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_all;
}

std::size_t ReplyBudget::usedByClients() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_clients;
}

std::size_t ReplyBudget::usedByClient(const Vorn::Platform::Caller& caller) const
{
    Vorn::MutexLock lock(m_mutex);
    const auto found = m_byClient.find(caller.id);
    return found == m_byClient.end() ? 0 : found->second;
}

ReplyBudget::Part ReplyBudget::shortPart(const Holder& asking, std::size_t bytes) const
{
    if (bytes > roomOf(wholeLimit(), m_all)) {
        return Part::Whole;
    }
    if (!asking.m_outside) {
        return Part::None;
    }
    if (bytes > roomOf(m_clientsLimit, m_clients)) {
        return Part::Clients;
    }
    const auto found = m_byClient.find(asking.m_client);
    const std::size_t own = found == m_byClient.end() ? 0 : found->second;
    return bytes > roomOf(clientLimit(), own) ? Part::Client : Part::None;
}

ReplyBudget::Part ReplyBudget::makeRoom(Holder& asking, std::size_t bytes)
{
    const auto now = m_time->steadyTime();
    for (;;) {
        const Part part = shortPart(asking, bytes);
        // More than a part holds at all: nobody's room makes it fit.
        const bool neverFits = (part == Part::Whole && bytes > wholeLimit()) ||
                               (part == Part::Clients && bytes > m_clientsLimit) ||
                               (part == Part::Client && bytes > clientLimit());
        if (part == Part::None || neverFits) {
            return part;
        }
        // Only holders in the part that is short make room in it.
        Holder* stalled = nullptr;
        std::chrono::steady_clock::time_point stalledSince;
        for (Holder* holder : m_holders) {
            if (holder == &asking || holder->m_wasCut || holder->m_bytes == 0 ||
                (part != Part::Whole && !holder->m_outside) ||
                (part == Part::Client && holder->m_client != asking.m_client)) {
                continue;
            }
            const auto since = holder->m_waitingSince ? holder->m_waitingSince() : std::nullopt;
            if (!since || !Vorn::longerThan(now - *since, stallLimit)) {
                continue;
            }
            if (!stalled || *since < stalledSince) {
                stalled = holder;
                stalledSince = *since;
            }
        }
        if (!stalled) {
            return part;
        }
        // Its bytes are free at once: the connection ends without sending the rest of its reply.
        stalled->m_wasCut = true;
        giveBack(*stalled);
        if (stalled->m_cut) {
            stalled->m_cut();
        }
    }
}

void ReplyBudget::take(Holder& holder)
{
    m_all += holder.m_bytes;
    if (holder.m_outside) {
        m_clients += holder.m_bytes;
        m_byClient[holder.m_client] += holder.m_bytes;
    }
}

void ReplyBudget::giveBack(Holder& holder)
{
    m_all -= holder.m_bytes;
    if (holder.m_outside) {
        m_clients -= holder.m_bytes;
        const auto found = m_byClient.find(holder.m_client);
        if (found != m_byClient.end() && (found->second -= holder.m_bytes) == 0) {
            m_byClient.erase(found);
        }
    }
    holder.m_bytes = 0;
}

ReplyBudget::Holder::Holder(std::shared_ptr<ReplyBudget> budget, WaitingSince waitingSince, std::function<void()> cut)
    : m_budget(std::move(budget)), m_waitingSince(std::move(waitingSince)), m_cut(std::move(cut))
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_holders.push_back(this);
}

ReplyBudget::Holder::~Holder()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->giveBack(*this);
    auto& holders = m_budget->m_holders;
    holders.erase(std::find(holders.begin(), holders.end(), this));
}

bool ReplyBudget::Holder::hold(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_wasCut) {
        m_refusal = "The connection was closed for another caller's reply";
        return false;
    }
    m_budget->giveBack(*this);
    m_outside = caller.isApiClient();
    m_client = caller.id;
    const Part part = m_budget->makeRoom(*this, bytes);
    if (part != Part::None) {
        const std::size_t maximum = part == Part::Client    ? m_budget->clientLimit()
                                    : part == Part::Clients ? m_budget->clientsLimit()
                                                            : m_budget->wholeLimit();
        const auto own = m_budget->m_byClient.find(m_client);
        const std::size_t held = part == Part::Client    ? (own == m_budget->m_byClient.end() ? 0 : own->second)
                                 : part == Part::Clients ? m_budget->m_clients
                                                         : m_budget->m_all;
        m_refusal = Vorn::format("Replies in flight exceed the memory budget of the server: the call ran, its reply "
                                 "was dropped | bytes=%zu | part=%s | held=%zu | maximum=%zu",
                                 bytes, partName(part), held, maximum);
        return false;
    }
    m_bytes = bytes;
    m_budget->take(*this);
    return true;
}

void ReplyBudget::Holder::release()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->giveBack(*this);
}

std::size_t ReplyBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_bytes;
}

bool ReplyBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_wasCut;
}

bool ReplyBudget::Holder::holdSmall(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_wasCut) {
        m_refusal = "The connection was closed for another caller's reply";
        return false;
    }
    m_budget->giveBack(*this);
    m_outside = caller.isApiClient();
    m_client = caller.id;
    m_bytes = bytes;
    m_budget->take(*this);
    return true;
}

void ReplyBudget::Holder::lowerTo(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_bytes <= bytes) {
        return;
    }
    m_budget->giveBack(*this);
    m_bytes = bytes;
    m_budget->take(*this);
}

ReplyBudget::BuildScope::BuildScope(Holder& holder, Vorn::Platform::Caller caller)
    : m_holder(holder), m_caller(caller), m_scope(this)
{
}

ReplyBudget::BuildScope::~BuildScope() = default;

void ReplyBudget::BuildScope::holdCount()
{
    m_largest = std::max(m_largest, m_count);
    const bool held = m_count <= alwaysHeld ? m_holder.holdSmall(m_count, m_caller) : m_holder.hold(m_count, m_caller);
    if (!held) {
        m_count = 0;
        throw Vorn::Platform::ServiceException(replyDropped, m_holder.refusal(), Vorn::Variant(),
                                               Vorn::Platform::Operation());
    }
}

void ReplyBudget::BuildScope::take(std::size_t bytes)
{
    m_count += bytes;
    holdCount();
}

void ReplyBudget::BuildScope::giveBack(std::size_t bytes) noexcept
{
    m_count -= std::min(bytes, m_count);
    m_holder.lowerTo(m_count);
}

void ReplyBudget::BuildScope::settle(std::size_t bytes)
{
    m_count = bytes;
    holdCount();
}

std::string ReplyBudget::Holder::refusal() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_refusal;
}

} // namespace VornPlatform::Api
