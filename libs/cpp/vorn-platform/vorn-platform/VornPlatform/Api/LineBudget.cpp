#include <Vorn/TimeSource.h>
#include <VornPlatform/Api/LineBudget.h>

#include <algorithm>

namespace VornPlatform::Api {

LineBudget::LineBudget(std::size_t clientsLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_clientsLimit(clientsLimit), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

std::size_t LineBudget::used() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_all;
}

std::size_t LineBudget::usedByClients() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_clients;
}

bool LineBudget::fits(const Holder& asking, std::size_t extra) const
{
    // The whole is twice the clients' part: what outside clients hold never takes the workers' half.
    const std::size_t whole = m_clientsLimit * 2;
    if (extra > whole - std::min(m_all, whole)) {
        return false;
    }
    return !asking.m_outside || extra <= m_clientsLimit - std::min(m_clients, m_clientsLimit);
}

bool LineBudget::makeRoom(Holder& asking, std::size_t extra)
{
    const auto now = m_time->steadyTime();
    while (!fits(asking, extra)) {
        // Where the whole has room, only outside clients' holders make room in their part.
        const std::size_t whole = m_clientsLimit * 2;
        const bool wholeShort = extra > whole - std::min(m_all, whole);
        Holder* stalled = nullptr;
        for (Holder* holder : m_holders) {
            if (holder == &asking || !holder->m_waiting || holder->m_wasCut || holder->m_bytes == 0 ||
                (!wholeShort && !holder->m_outside) || !Vorn::longerThan(now - holder->m_progressAt, stallLimit)) {
                continue;
            }
            if (!stalled || holder->m_progressAt < stalled->m_progressAt) {
                stalled = holder;
            }
        }
        if (!stalled) {
            return false;
        }
        // Its bytes are free at once: the connection ends without touching its request again.
        stalled->m_wasCut = true;
        giveBack(*stalled, stalled->m_bytes);
        if (stalled->m_cut) {
            stalled->m_cut();
        }
    }
    return true;
}

void LineBudget::take(Holder& holder, std::size_t bytes)
{
    holder.m_bytes += bytes;
    m_all += bytes;
    if (holder.m_outside) {
        m_clients += bytes;
    }
}

void LineBudget::giveBack(Holder& holder, std::size_t bytes)
{
    holder.m_bytes -= bytes;
    m_all -= bytes;
    if (holder.m_outside) {
        m_clients -= bytes;
    }
}

LineBudget::Holder::Holder(std::shared_ptr<LineBudget> budget, bool outside, std::function<void()> cut)
    : m_budget(std::move(budget)), m_cut(std::move(cut)), m_outside(outside),
      m_progressAt(m_budget->m_time->steadyTime())
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->m_holders.push_back(this);
}

LineBudget::Holder::~Holder()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->giveBack(*this, m_bytes);
    auto& holders = m_budget->m_holders;
    holders.erase(std::find(holders.begin(), holders.end(), this));
}

bool LineBudget::Holder::holdAtLeast(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_wasCut) {
        return false;
    }
    if (bytes <= m_bytes) {
        return true;
    }
    if (!m_budget->makeRoom(*this, bytes - m_bytes)) {
        return false;
    }
    m_budget->take(*this, bytes - m_bytes);
    return true;
}

bool LineBudget::Holder::add(std::size_t bytes)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (m_wasCut || !m_budget->makeRoom(*this, bytes)) {
        return false;
    }
    m_budget->take(*this, bytes);
    return true;
}

void LineBudget::Holder::release()
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    m_budget->giveBack(*this, m_bytes);
}

std::size_t LineBudget::Holder::held() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_bytes;
}

void LineBudget::Holder::setOutside(bool outside)
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    if (outside == m_outside) {
        return;
    }
    const std::size_t bytes = m_bytes;
    m_budget->giveBack(*this, bytes);
    m_outside = outside;
    m_budget->take(*this, bytes);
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
    m_waiting = waiting && !m_wasCut;
    return !m_wasCut;
}

bool LineBudget::Holder::wasCut() const
{
    Vorn::MutexLock lock(m_budget->m_mutex);
    return m_wasCut;
}

} // namespace VornPlatform::Api
