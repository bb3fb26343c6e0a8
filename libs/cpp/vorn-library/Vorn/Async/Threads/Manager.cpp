#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Async/Threads/Thread.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>

#include <cinttypes>
#include <exception>

namespace Vorn::Async::Threads {

namespace {
constexpr int32_t Running = 0;
constexpr int32_t Stopping = 1;
constexpr int32_t Stopped = 2;
} // namespace

Manager::Manager(std::shared_ptr<Vorn::Log::ILog> log, const Options& options)
    : m_log(std::move(log)), m_idleTimeout(options.idleTimeout)
{
    m_state = Running;
}

Manager::~Manager()
{
    stop();
}

void Manager::start(const std::function<void()>& work, const std::string& workName)
{
    std::lock_guard lock(m_mutex);
    if (m_state != Running)
        throw Vorn::InvalidOperationException("Thread manager is not running.");
    removeDestroyedThreads();
    ++m_requests;
    for (;;) {
        Thread* thread = popIdleThread();
        if (!thread) {
            // A new thread starts with the work assigned, so it cannot time out before taking it.
            auto created = std::make_unique<Thread>(this, m_log, m_idleTimeout, work, workName);
            ++m_createdThreads;
            const std::thread::id id = created->id();
            m_threads[id] = std::move(created);
            m_busyThreads.insert(id);
            return;
        }
        if (thread->executeAsync(work, workName)) {
            m_busyThreads.insert(thread->id());
            return;
        }
        // That thread has begun to quit on its idle timeout: take another.
    }
}

Thread* Manager::popIdleThread()
{
    while (!m_idleOrder.empty()) {
        const std::thread::id id = m_idleOrder.back();
        m_idleOrder.pop_back();
        if (m_idleThreads.erase(id) == 0)
            continue; // ended meanwhile
        auto it = m_threads.find(id);
        if (it != m_threads.end())
            return it->second.get();
    }
    m_idleThreads.clear();
    return nullptr;
}

void Manager::removeDestroyedThreads()
{
    for (const std::thread::id& id : m_destroyedThreads) {
        if (m_idleThreads.count(id) || m_busyThreads.count(id))
            std::terminate();
        auto it = m_threads.find(id);
        if (it == m_threads.end())
            continue;
        it->second->join();
        m_threads.erase(it);
    }
    m_destroyedThreads.clear();
}

void Manager::stop()
{
    std::unique_lock lock(m_mutex);
    if (m_state != Running)
        return;
    m_state = Stopping;
    if (m_log->levelEnabled(Vorn::Log::Level::Trace))
        m_log->log(Vorn::Log::Level::Trace, "ThreadManager: stopping", "", Vorn::Log::DataType(0), __FILE__, __LINE__);

    const auto waitWhile = [&](const std::unordered_set<std::thread::id>& set, const char* message) {
        while (!set.empty()) {
            if (m_log->levelEnabled(Vorn::Log::Level::Debug))
                m_log->log(Vorn::Log::Level::Debug, Vorn::format(message, set.size()), "", Vorn::Log::DataType(0),
                           __FILE__, __LINE__);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            lock.lock();
        }
    };
    waitWhile(m_busyThreads, "ThreadManager: waiting for %zu thread(s) to stop");
    for (const std::thread::id& id : m_idleThreads)
        m_threads.at(id)->stopAsync();
    waitWhile(m_idleThreads, "ThreadManager: waiting for %zu thread(s) to start being destroyed");

    if (!m_busyThreads.empty() || m_destroyedThreads.size() != m_threads.size())
        std::terminate();
    removeDestroyedThreads();
    if (!m_threads.empty())
        std::terminate();
    m_state = Stopped;
    if (m_log->levelEnabled(Vorn::Log::Level::Debug))
        m_log->log(Vorn::Log::Level::Debug,
                   Vorn::format("ThreadManager: stopped | requests=%" PRId64 " | createdTreads=%" PRId64, m_requests,
                                m_createdThreads),
                   "", Vorn::Log::DataType(0), __FILE__, __LINE__);
}

Metrics Manager::metrics() const
{
    std::lock_guard lock(m_mutex);
    return Metrics{static_cast<int64_t>(m_threads.size()), static_cast<int64_t>(m_busyThreads.size()),
                   static_cast<int64_t>(m_idleThreads.size()), m_createdThreads, m_requests};
}

void Manager::onThreadWorkFinished(std::thread::id id)
{
    std::lock_guard lock(m_mutex);
    if (!m_busyThreads.count(id) || m_idleThreads.count(id))
        std::terminate();
    m_busyThreads.erase(id);
    m_idleThreads.insert(id);
    m_idleOrder.push_back(id);
    // Drop the ids of threads that ended while idle once they outnumber the live ones.
    if (m_idleOrder.size() > 2 * m_idleThreads.size() + 64)
        std::erase_if(m_idleOrder, [this](const std::thread::id& each) { return !m_idleThreads.count(each); });
}

void Manager::onThreadBeingDestroyed(std::thread::id id)
{
    std::lock_guard lock(m_mutex);
    m_idleThreads.erase(id);
    m_destroyedThreads.push_back(id);
}

} // namespace Vorn::Async::Threads
