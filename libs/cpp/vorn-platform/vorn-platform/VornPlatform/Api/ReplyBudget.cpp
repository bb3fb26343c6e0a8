#include <Vorn/Format.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/ReplyBudget.h>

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

} // namespace

ReplyBudget::ReplyBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_limits(BudgetRoom::Limits::ofClients(clientsLimit, true)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_room(m_limits, stallLimit)
{
}

std::size_t ReplyBudget::used() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.used();
}

std::size_t ReplyBudget::usedByClients() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.usedByClients();
}

std::size_t ReplyBudget::usedByClient(const Vorn::Platform::Caller& caller) const
{
    Vorn::MutexLock lock(m_mutex);
    return caller.isApiClient() ? m_room.usedByClient(caller.id) : 0;
}

ReplyBudget::Holder::Holder(std::shared_ptr<ReplyBudget> budget, WaitingSince waitingSince, std::function<void()> cut)
    : m_budget(std::move(budget))
{
    m_room.stalledSince = std::move(waitingSince);
    m_room.cut = std::move(cut);
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.add(m_room);
}

ReplyBudget::Holder::~Holder()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.remove(m_room);
}

bool ReplyBudget::Holder::hold(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    return place(bytes, caller, false);
}

bool ReplyBudget::Holder::holdSmall(std::size_t bytes, const Vorn::Platform::Caller& caller)
{
    return place(bytes, caller, true);
}

bool ReplyBudget::Holder::place(std::size_t bytes, const Vorn::Platform::Caller& caller, bool whateverHeld)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    BudgetRoom& room = m_budget->m_room;
    if (m_room.wasCut) {
        m_refusal = "The connection was closed for another caller's reply";
        return false;
    }
    room.giveBack(m_room, m_room.bytes);
    room.setOwner(m_room, caller.isApiClient(), caller.id);
    if (!whateverHeld) {
        const Part part = room.makeRoom(m_room, bytes, m_budget->m_time->steadyTime());
        if (part != Part::None) {
            m_refusal = Vorn::format("Replies in flight exceed the memory budget of the server: the call ran, its "
                                     "reply was dropped | bytes=%zu | part=%s | held=%zu | maximum=%zu",
                                     bytes, partName(part), room.heldIn(part, m_room), room.limitOf(part));
            return false;
        }
    }
    room.take(m_room, bytes);
    return true;
}

void ReplyBudget::Holder::release()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.giveBack(m_room, m_room.bytes);
}

std::size_t ReplyBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.bytes;
}

bool ReplyBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.wasCut;
}

std::string ReplyBudget::Holder::refusal() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_refusal;
}

void ReplyBudget::Holder::lowerTo(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_room.bytes > bytes) {
        m_budget->m_room.giveBack(m_room, m_room.bytes - bytes);
    }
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

} // namespace VornPlatform::Api
