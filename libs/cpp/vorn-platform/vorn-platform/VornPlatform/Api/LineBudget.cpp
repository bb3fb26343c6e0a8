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
    : m_budget(std::move(budget)), m_progressAt(m_budget->m_time->steadyTime().time_since_epoch().count())
{
    m_room.outside = outside;
    m_room.cut = std::move(cut);
    // Only while it waits on its client inside a request: a call under way is never cut. Read under
    // the budget's lock; its owner writes both without it.
    m_room.stalledSince = [this]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (!m_waiting.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_progressAt.load(std::memory_order_relaxed)));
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
    if (!m_waiting.load(std::memory_order_relaxed) && bytes <= m_room.bytes) {
        // Held already, and nobody cuts it outside a wait on its client: the count does not change.
        return !m_room.wasCut;
    }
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
    if (!m_waiting.load(std::memory_order_relaxed) && m_room.bytes == 0) {
        return; // nothing to give back, and nobody takes anything of it meanwhile
    }
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.giveBack(m_room, m_room.bytes);
}

void LineBudget::Holder::lowerTo(std::size_t bytes)
{
    if (!m_waiting.load(std::memory_order_relaxed) && m_room.bytes <= bytes) {
        return; // holds no more than that, and nobody takes anything of it meanwhile
    }
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_room.bytes > bytes) {
        m_budget->m_room.giveBack(m_room, m_room.bytes - bytes);
    }
}

std::size_t LineBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.bytes;
}

void LineBudget::Holder::setOutside(bool outside)
{
    if (m_room.outside == outside && m_room.client == 0) {
        return; // its owner alone changes whose it is
    }
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_room.setOwner(m_room, outside, 0);
}

void LineBudget::Holder::noteProgress()
{
    // A cut reads it under the budget's lock: it sees the progress or cuts before it, and the owner
    // learns of a cut at the end of its wait.
    m_progressAt.store(m_budget->m_time->steadyTime().time_since_epoch().count(), std::memory_order_relaxed);
    m_arrived = 0;
}

void LineBudget::Holder::arrived(std::size_t bytes)
{
    // A client trickling a byte now and then makes no progress; one whose bytes keep coming does.
    m_arrived += bytes;
    if (m_arrived >= progressBytes) {
        noteProgress();
    }
}

bool LineBudget::Holder::awaitClient(bool waiting)
{
    if (waiting && !m_waiting.load(std::memory_order_relaxed)) {
        // Not waiting, nobody could cut it: whether it was cut is as its owner last saw it. From the
        // store on a cut may come (and is seen at the wait's end, under the lock).
        if (m_room.wasCut) {
            return false;
        }
        m_waiting.store(true, std::memory_order_release);
        return true;
    }
    // The end of a wait decides against a cut under the lock: either the cut came first and the
    // owner sees it, or the holder no longer waits and cannot be cut.
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_waiting.store(waiting && !m_room.wasCut, std::memory_order_release);
    return !m_room.wasCut;
}

bool LineBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_room.wasCut;
}

} // namespace VornPlatform::Api
