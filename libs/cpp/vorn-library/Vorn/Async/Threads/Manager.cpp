#include <Vorn/Async/SpinPause.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Async/Threads/Thread.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>

#include <algorithm>
#include <cinttypes>
#include <exception>
#include <sched.h>

namespace Vorn::Async::Threads {

namespace {
constexpr int32_t Running = 0;
constexpr int32_t Stopping = 1;
constexpr int32_t Stopped = 2;

// How long a thread whose item has ended looks for the next one before it sleeps.
constexpr int SpinRounds = 1;
constexpr int SpinPauses = 1000;
// Distinct work names kept for sharing; items are posted from a handful of places.
constexpr size_t MaxSharedNames = 64;
// How long a thread whose item has ended waits, yielding, where it may not spin.
constexpr std::chrono::microseconds BriefWaitLimit{100};

} // namespace

Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log, const Options& options)
    : m_log(std::move(log)), m_time(options.time ? options.time : Vorn::TimeSource::real()), m_serves(options.serves),
      m_idleTimeout(options.idleTimeout), m_spinLimit(std::max(0, usableProcessors() - 2)),
      m_waiterLimit(usableProcessors()), m_briefWait(BriefWaitLimit)
{
    m_state = Running;
}

int Manager::usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

Manager::~Manager()
{
    stop();
}

void Manager::start(const std::function<void()>& work, const std::string& workName)
{
    post(std::function<void()>(work), workName);
}

void Manager::start(std::function<void()>&& work, const std::string& workName)
{
    post(std::move(work), workName);
}

std::shared_ptr<const std::string> Manager::sharedName(const std::string& name)
{
    for (const auto& known : m_names) {
        if (*known == name)
            return known;
    }
    auto made = std::make_shared<const std::string>(name);
    if (m_names.size() < MaxSharedNames)
        m_names.push_back(made);
    return made;
}

void Manager::post(std::function<void()>&& work, const std::string& workName)
{
    std::unique_lock lock = Vorn::Async::uniqueLockBriefly(m_mutex);
    if (m_state != Running)
        throw Vorn::InvalidOperationException("Thread manager is not running.");
    WorkItem item{std::move(work), sharedName(workName)};
    if (!m_destroyedThreads.empty())
        removeDestroyedThreads();
    ++m_requests;
    // Threads already on their way to the pending list take it: no wake-up needed.
    if (static_cast<int64_t>(m_pending.size()) < m_finishing.load() + m_claimedThreads) {
        pushPending(std::move(item));
        return;
    }
    if (!m_idleThreads.empty()) {
        Thread* thread = m_idleThreads.back();
        m_idleThreads.pop_back();
        thread->m_idle = false;
        thread->m_claimed = true;
        ++m_claimedThreads;
        ++m_busyThreads;
        pushPending(std::move(item));
        // The wake-up goes out after the mutex is released; until it is out, no ended thread
        // is deleted (see removeDestroyedThreads).
        m_wakesInFlight.fetch_add(1);
        lock.unlock();
        thread->wake();
        m_wakesInFlight.fetch_sub(1);
        return;
    }
    auto created = std::make_unique<Thread>(this, m_log, m_idleTimeout, std::move(item));
    ++m_createdThreads;
    ++m_busyThreads;
    const std::thread::id id = created->id();
    m_threads[id] = std::move(created);
}

bool Manager::takeNextWork(Thread& thread, WorkItem& item)
{
    m_finishing.fetch_add(1);
    std::unique_lock lock = Vorn::Async::uniqueLockBriefly(m_mutex);
    if (thread.m_idle || thread.m_claimed)
        std::terminate();
    if (!m_givenUp.empty())
        m_givenUp.erase(thread.id()); // the item given up has ended
    for (int round = 0;; ++round) {
        if (!m_pending.empty()) {
            m_finishing.fetch_sub(1);
            popPending(item);
            return true;
        }
        if (round == SpinRounds)
            break;
        // A moment's wait, still counted as finishing: an item posted meanwhile is queued for
        // this thread, which saves a wake-up when items come in a stream. A spin only while
        // processors are left over (see m_spinLimit), else it would take the processor from the
        // very thread that posts the item; otherwise a wait that yields, while such waits pay off.
        const bool spin = m_spinners.fetch_add(1) < m_spinLimit;
        if (!spin) {
            m_spinners.fetch_sub(1);
            if (!m_briefWait.worthwhile())
                break;
            if (m_waiters.fetch_add(1) >= m_waiterLimit) {
                m_waiters.fetch_sub(1);
                break;
            }
        }
        lock.unlock();
        if (spin) {
            for (int i = 0; i < SpinPauses && m_pendingCount.load(std::memory_order_relaxed) == 0; ++i)
                Vorn::Async::spinPause();
            m_spinners.fetch_sub(1);
        } else {
            m_briefWait.wait([this] { return m_pendingCount.load(std::memory_order_relaxed) != 0; });
            m_waiters.fetch_sub(1);
        }
        lock = Vorn::Async::uniqueLockBriefly(m_mutex);
    }
    m_finishing.fetch_sub(1);
    thread.m_idle = true;
    thread.m_idleSince = BriefWait::sleepingSince();
    m_idleThreads.push_back(&thread);
    --m_busyThreads;
    if (m_state == Stopping)
        m_stopProgress.notify_all();
    return false;
}

void Manager::pushPending(WorkItem&& item)
{
    m_pending.push_back(std::move(item));
    m_pendingCount.store(static_cast<int64_t>(m_pending.size()), std::memory_order_relaxed);
}

void Manager::popPending(WorkItem& item)
{
    item = std::move(m_pending.front());
    m_pending.pop_front();
    m_pendingCount.store(static_cast<int64_t>(m_pending.size()), std::memory_order_relaxed);
}

Manager::Wakeup Manager::onThreadWoken(Thread& thread, bool timedOut, WorkItem& item)
{
    std::unique_lock lock = Vorn::Async::uniqueLockBriefly(m_mutex);
    if (thread.m_claimed) {
        m_briefWait.woken(thread.m_idleSince);
        thread.m_claimed = false;
        --m_claimedThreads;
        if (!m_pending.empty()) {
            popPending(item);
            return Wakeup::Work;
        }
        // A thread that was already running took the item first.
        thread.m_idle = true;
        thread.m_idleSince = BriefWait::sleepingSince();
        m_idleThreads.push_back(&thread);
        --m_busyThreads;
        if (m_state == Stopping)
            m_stopProgress.notify_all();
        return Wakeup::Idle;
    }
    if (!thread.m_idle)
        std::terminate();
    if (!timedOut && !thread.m_quitRequested)
        return Wakeup::Idle; // the wake-up of an earlier claim, already served
    std::erase(m_idleThreads, &thread);
    thread.m_idle = false;
    m_destroyedThreads.push_back(thread.id());
    if (m_state == Stopping)
        m_stopProgress.notify_all();
    return timedOut ? Wakeup::QuitOnTimeout : Wakeup::QuitOnRequest;
}

void Manager::removeDestroyedThreads()
{
    if (m_wakesInFlight.load() != 0)
        return; // a poster may still be waking one of them: they go at the next call
    for (const std::thread::id& id : m_destroyedThreads) {
        auto it = m_threads.find(id);
        if (it == m_threads.end())
            continue;
        if (it->second->m_idle || it->second->m_claimed)
            std::terminate();
        it->second->join();
        m_threads.erase(it);
    }
    m_destroyedThreads.clear();
}

void Manager::stop()
{
    stopUntil(std::chrono::steady_clock::time_point::max());
}

bool Manager::stop(std::chrono::milliseconds busyLimit)
{
    return stopUntil(m_time->steadyTime() + busyLimit);
}

bool Manager::stopUntil(std::chrono::steady_clock::time_point busyDeadline)
{
    std::unique_lock lock(m_mutex);
    if (m_state == Stopping && m_stopGaveUp) {
        m_stopGaveUp = false; // a later stop takes up the wait where the bounded one left it
    } else if (m_state != Running) {
        return m_state == Stopped;
    }
    m_state = Stopping;
    if (m_log->levelEnabled(Vorn::Log::Level::Trace))
        m_log->write(Vorn::Log::Level::Trace, "ThreadManager: stopping");

    const auto waitWhile = [&](const auto& count, const char* message, std::chrono::steady_clock::time_point deadline) {
        while (count() > 0) {
            if (m_time->steadyTime() >= deadline)
                return false;
            if (m_log->levelEnabled(Vorn::Log::Level::Debug))
                m_log->write(Vorn::Log::Level::Debug, Vorn::format(message, count()));
            // At most 250 ms between looks; a thread that goes idle or ends wakes it earlier.
            m_stopProgress.wait_for(lock, std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(250),
                                                                             m_time->blockingTime(deadline)));
        }
        return true;
    };
    if (!waitWhile([this] { return static_cast<size_t>(m_busyThreads) - m_givenUp.size(); },
                   "ThreadManager: waiting for %zu thread(s) to stop", busyDeadline)) {
        // Work that does not end is left to run: its thread cannot be ended from here, and the
        // pool it belongs to stays (stopping, taking no work) for as long as the process does.
        const int64_t busy = m_busyThreads;
        m_stopGaveUp = true;
        lock.unlock();
        m_log->write(Vorn::Log::Level::Error,
                     Vorn::format("ThreadManager: threads still busy at stop, left running | busy=%" PRId64, busy));
        return false;
    }
    if (m_busyThreads != 0) {
        // Only items an earlier wait gave up on still run: waiting for them again would spend the
        // stop's time twice on the same work.
        const int64_t busy = m_busyThreads;
        m_stopGaveUp = true;
        lock.unlock();
        m_log->write(
            Vorn::Log::Level::Error,
            Vorn::format("ThreadManager: threads given up earlier still busy at stop, left running | busy=%" PRId64,
                         busy));
        return false;
    }
    const auto noDeadline = std::chrono::steady_clock::time_point::max();
    for (Thread* thread : m_idleThreads)
        thread->stopAsync();
    waitWhile([this] { return m_idleThreads.size(); },
              "ThreadManager: waiting for %zu thread(s) to start being destroyed", noDeadline);

    if (m_busyThreads != 0 || !m_pending.empty() || m_destroyedThreads.size() != m_threads.size())
        std::terminate();
    while (m_wakesInFlight.load() != 0) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    removeDestroyedThreads();
    if (!m_threads.empty())
        std::terminate();
    m_state = Stopped;
    if (m_log->levelEnabled(Vorn::Log::Level::Debug))
        m_log->write(Vorn::Log::Level::Debug,
                     Vorn::format("ThreadManager: stopped | requests=%" PRId64 " | createdTreads=%" PRId64, m_requests,
                                  m_createdThreads));
    return true;
}

void Manager::giveUp(const std::vector<std::thread::id>& ids)
{
    std::lock_guard lock(m_mutex);
    for (const std::thread::id id : ids) {
        const auto found = m_threads.find(id);
        if (found != m_threads.end() && !found->second->m_idle && !found->second->m_claimed)
            m_givenUp.insert(id);
    }
    if (m_state == Stopping)
        m_stopProgress.notify_all();
}

bool Manager::givenUp(std::thread::id id) const
{
    std::lock_guard lock(m_mutex);
    return m_givenUp.count(id) != 0;
}

Metrics Manager::metrics() const
{
    std::lock_guard lock(m_mutex);
    return Metrics{static_cast<int64_t>(m_threads.size()), m_busyThreads, static_cast<int64_t>(m_idleThreads.size()),
                   m_createdThreads, m_requests};
}

} // namespace Vorn::Async::Threads
