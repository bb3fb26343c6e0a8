/*
 * Counts the calls that wait at once under a fixed bound: take() raises the count under the mutex
 * and hands back a Place whose destruction lowers it. A Scope installs a server's waits and its
 * client in thread-local slots for one call, and its destruction restores what was there before.
 * current() returns the installed waits only while the thread still runs as that client.
 */
#include <VornPlatform/Api/WorkerWaits.h>

#include <Vorn/Format.h>

#include <utility>

namespace VornPlatform::Api {

namespace {

thread_local std::shared_ptr<WorkerWaits> t_current;
thread_local Vorn::Platform::Caller t_client;

} // namespace

WorkerWaits::WorkerWaits(std::size_t workers, std::string setting, std::string server)
    : m_workers(workers), m_bound(boundOf(workers)), m_setting(std::move(setting)), m_server(std::move(server))
{
}

WorkerWaits::Place::Place(std::shared_ptr<WorkerWaits> waits) : m_waits(std::move(waits)) {}

// The moved-from Place is left with a null pointer, so only the last holder gives the place back.
WorkerWaits::Place::Place(Place&& other) noexcept : m_waits(std::move(other.m_waits)) {}

WorkerWaits::Place::~Place()
{
    if (m_waits) {
        m_waits->give();
    }
}

std::optional<WorkerWaits::Place> WorkerWaits::take()
{
    {
        Vorn::MutexLock lock(m_mutex);
        // The check and the increment share one lock, so two takers cannot both pass at the last
        // place; with 10 workers the bound is 3.
        if (m_waiting >= m_bound) {
            return std::nullopt;
        }
        ++m_waiting;
    }
    // shared_from_this() needs this object to be owned by a shared_ptr already.
    return Place(shared_from_this());
}

void WorkerWaits::give()
{
    Vorn::MutexLock lock(m_mutex);
    --m_waiting;
}

std::size_t WorkerWaits::waiting() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_waiting;
}

std::string WorkerWaits::refusal() const
{
    return Vorn::format("Too many calls waiting for a PHP worker: %s keeps three quarters of its workers for other "
                        "calls, try again once a PHP call under way has ended | waiting=%zu | maximum=%zu | "
                        "holder=API clients | bound=%s=%zu (a quarter of them may wait)",
                        m_server.c_str(), waiting(), m_bound, m_setting.c_str(), m_workers);
}

WorkerWaits::Scope::Scope(std::shared_ptr<WorkerWaits> waits, const Vorn::Platform::Caller& client)
    : m_previous(std::exchange(t_current, std::move(waits))), m_previousClient(std::exchange(t_client, client))
{
}

WorkerWaits::Scope::~Scope()
{
    t_current = std::move(m_previous);
    t_client = m_previousClient;
}

std::shared_ptr<WorkerWaits> WorkerWaits::current()
{
    // A call made on this thread as another caller gets null here.
    return t_current && Vorn::Platform::Caller::current() == t_client ? t_current : nullptr;
}

} // namespace VornPlatform::Api
