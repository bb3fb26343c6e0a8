/*
 * abandon sets the flag and the event under the lock, then runs the registered wakes outside it.
 * onAbandoned either adds a wake to the list or, once the call is abandoned, runs it at once. A
 * Wake erases its list entry on release, waiting while abandon runs the wakes, so an entry is
 * never erased while it is being called. Scopes form a per-thread stack that current() searches.
 */
#include <Vorn/Async/CallAbandonment.h>

#include <utility>
#include <vector>

namespace Vorn::Async {

namespace {

thread_local CallAbandonment::Scope* t_innermost = nullptr;

} // namespace

CallAbandonment::CallAbandonment() = default;

CallAbandonment::~CallAbandonment() = default;

void CallAbandonment::abandon(std::chrono::milliseconds grace)
{
    // Pointers to std::list entries stay valid, and unregister blocks while m_waking, so the list
    // cannot change under this loop.
    std::vector<std::function<void()>*> wakes;
    {
        Vorn::MutexLock lock(m_mutex);
        // A repeat call returns here, keeping the grace from the first call.
        if (m_abandoned.load()) {
            return;
        }
        m_graceMs.store(grace.count());
        m_abandoned.store(true);
        for (auto& wake : m_wakes) {
            wakes.push_back(&wake);
        }
        // A registration that ends meanwhile waits until these have run.
        m_waking = true;
    }
    // Setting the event before the wakes run wakes pollers of fd() without waiting for the wakes.
    m_event.set();
    for (auto* wake : wakes) {
        (*wake)();
    }
    Vorn::MutexLock lock(m_mutex);
    m_waking = false;
    m_wakesRan.notify_all();
}

CallAbandonment::Wake CallAbandonment::onAbandoned(std::function<void()> wake)
{
    {
        Vorn::MutexLock lock(m_mutex);
        // Checked under the same lock under which abandon sets the flag, so each wake is either in
        // the list abandon copies or run here; none is missed.
        if (!m_abandoned.load()) {
            return Wake(this, m_wakes.insert(m_wakes.end(), std::move(wake)));
        }
    }
    wake();
    return Wake();
}

void CallAbandonment::unregister(WakeList::iterator entry)
{
    Vorn::MutexLock lock(m_mutex);
    m_wakesRan.wait(lock.native(), [this]() VORN_REQUIRES(m_mutex) { return !m_waking; });
    m_wakes.erase(entry);
}

CallAbandonment::Wake::Wake(Wake&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_entry(other.m_entry)
{
}

CallAbandonment::Wake& CallAbandonment::Wake::operator=(Wake&& other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_entry = other.m_entry;
    }
    return *this;
}

CallAbandonment::Wake::~Wake()
{
    release();
}

void CallAbandonment::Wake::release()
{
    if (m_owner != nullptr) {
        // Clearing the owner first makes a second release, or the destructor after a move, do
        // nothing.
        std::exchange(m_owner, nullptr)->unregister(m_entry);
    }
}

CallAbandonment::Scope::Scope(std::shared_ptr<CallAbandonment> abandonment, std::string target)
    : m_abandonment(std::move(abandonment)), m_target(std::move(target)), m_previous(t_innermost)
{
    // Scopes must end in reverse order of creation, which scoped objects on one thread always do.
    t_innermost = this;
}

CallAbandonment::Scope::~Scope()
{
    t_innermost = m_previous;
}

std::shared_ptr<CallAbandonment> CallAbandonment::current(std::string_view target)
{
    // Searches from the innermost scope, so a nested scope for the same target hides the outer
    // one.
    for (const Scope* scope = t_innermost; scope != nullptr; scope = scope->m_previous) {
        if (scope->m_target == target) {
            return scope->m_abandonment;
        }
    }
    return nullptr;
}

} // namespace Vorn::Async
