#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/LineBudget.h>

#include <optional>

namespace VornPlatform::Api {

LineBudget::LineBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_limits(BudgetRoom::Limits::ofClients(clientsLimit, false)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_room(m_limits, stallLimit)
{
}

std::size_t LineBudget::used() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.used();
}

std::size_t LineBudget::usedByClients() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_room.usedByClients();
}

bool LineBudget::makeRoom(Holder& asking, std::size_t extra)
{
    return m_room.makeRoom(asking.m_room, extra, m_time->steadyTime()) == BudgetRoom::Part::None;
}

LineBudget::Holder::Holder(std::shared_ptr<LineBudget> budget, bool outside, std::function<void()> cut)
    : m_budget(std::move(budget)), m_progressAt(m_budget->m_time->steadyTime())
{
    m_room.outside = outside;
    m_room.cut = std::move(cut);
    // Only while it waits on its client inside a request: a call under way is never cut. Read under
    // the budget's lock, as everything of the holder is.
    m_room.stalledSince = [this]() -> std::optional<std::chrono::steady_clock::time_point> {
        return m_waiting ? std::optional(m_progressAt) : std::nullopt;
    };
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.add(m_room);
}

LineBudget::Holder::~Holder()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.remove(m_room);
}

bool LineBudget::Holder::holdAtLeast(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_room.wasCut) {
        return false;
    }
    if (bytes <= m_room.bytes) {
        return true;
    }
    const std::size_t extra = bytes - m_room.bytes;
    if (!m_budget->makeRoom(*this, extra)) {
        return false;
    }
    m_budget->m_room.take(m_room, extra);
    return true;
}

bool LineBudget::Holder::add(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_room.wasCut || !m_budget->makeRoom(*this, bytes)) {
        return false;
    }
    m_budget->m_room.take(m_room, bytes);
    return true;
}

void LineBudget::Holder::release()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.giveBack(m_room, m_room.bytes);
}

std::size_t LineBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.bytes;
}

void LineBudget::Holder::setOutside(bool outside)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.setOwner(m_room, outside, 0);
}

void LineBudget::Holder::noteProgress()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_progressAt = m_budget->m_time->steadyTime();
    m_arrived = 0;
}

void LineBudget::Holder::arrived(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    // A client trickling a byte now and then makes no progress; one whose bytes keep coming does.
    m_arrived += bytes;
    if (m_arrived >= progressBytes) {
        m_progressAt = m_budget->m_time->steadyTime();
        m_arrived = 0;
    }
}

bool LineBudget::Holder::awaitClient(bool waiting)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_waiting = waiting && !m_room.wasCut;
    return !m_room.wasCut;
}

bool LineBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.wasCut;
}

} // namespace VornPlatform::Api
