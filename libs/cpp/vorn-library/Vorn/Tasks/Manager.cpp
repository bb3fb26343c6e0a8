#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/RunContextImpl.h>

#include <thread>

namespace Vorn::Tasks {

Manager::Manager(std::shared_ptr<Vorn::Async::Threads::Manager> threads, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Vorn::Events::IManager> events)
    : m_log(std::move(log)), m_threads(std::move(threads)), m_events(std::move(events))
{
}

Manager::~Manager()
{
    // Makes sure no other thread is still inside the engine before the members go.
    std::lock_guard lock(m_mutex);
}

void Manager::setState(EState state)
{
    m_state = state;
    m_stateChanged.cv.notify_all();
}

Manager::EState Manager::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void Manager::setFinishedRunRetention(std::chrono::milliseconds retention, std::chrono::milliseconds period)
{
    std::lock_guard lock(m_mutex);
    m_retention = retention;
    m_housekeepingPeriod = period;
}

void Manager::start()
{
    std::unique_lock lock(m_mutex);
    if (m_state != Stopped)
        throw Vorn::GenericException("Tasks are already running", 0);
    setState(Starting);
    try {
        m_threads->start([this] { runEngine(); }, Vorn::format("file %s (%d)", __FILE__, __LINE__));
    } catch (...) {
        setState(Stopped);
        throw;
    }
    m_stateChanged.cv.wait(lock, [this] { return m_state != Starting; });
}

void Manager::runEngine()
{
    if (Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance())
        context->m_context = "Tasks";
    Vorn::Async::EventLoop::EventLoop* loop = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == Stopping) {
            setState(Stopped);
            return;
        }
        m_loop = std::make_unique<Vorn::Async::EventLoop::EventLoop>(m_log);
        m_loop->call([this] { removeFinishedTaskRuns(); }, m_housekeepingPeriod);
        loop = m_loop.get();
        setState(Running);
    }
    loop->run();

    std::unique_ptr<Vorn::Async::EventLoop::EventLoop> endedLoop;
    std::map<std::string, std::shared_ptr<Queue>> queues;
    std::unordered_multimap<int32_t, std::shared_ptr<Task>> byTag;
    std::unordered_map<int32_t, std::shared_ptr<Task>> byId;
    {
        std::lock_guard lock(m_mutex);
        endedLoop.swap(m_loop);
        queues.swap(m_queues);
        byTag.swap(m_tasksByTag);
        byId.swap(m_tasksById);
        m_nextId = 1;
        setState(Stopped);
    }
    // Tasks and their captures are released here, without the engine mutex.
}

void Manager::removeFinishedTaskRuns()
{
    EngineLock lock(*this);
    for (auto& [name, queue] : m_queues)
        queue->removeFinishedTaskRuns(m_retention);
    m_loop->call([this] { removeFinishedTaskRuns(); }, m_housekeepingPeriod);
}

void Manager::stopAsync()
{
    std::map<std::string, std::shared_ptr<Queue>> queues;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == Starting) {
            setState(Stopping);
            return;
        }
        if (m_state != Running)
            return;
        queues = m_queues;
    }
    for (auto& [name, queue] : queues)
        queue->remove();
    EngineLock lock(*this);
    if (m_state != Running)
        return;
    if (!m_queues.empty())
        setState(Stopping); // the last queue to go stops the loop
    else
        m_loop->stopAsync();
}

void Manager::stop()
{
    stopAsync();
    std::unique_lock lock(m_mutex);
    m_stateChanged.cv.wait(lock, [this] { return m_state == Stopped; });
}

void Manager::addQueue(const std::string& name, int maxWorkers)
{
    std::lock_guard lock(m_mutex);
    if (m_state != Running)
        throw Vorn::GenericException("Tasks are not running", 0);
    if (m_queues.count(name))
        throw Vorn::GenericException(Vorn::format("Task queue already exists | name=%s", name.c_str()), 0);
    m_queues[name] = std::make_shared<Queue>(m_threads, *this, m_log, m_events, name, maxWorkers);
}

std::shared_ptr<Queue> Manager::addQueueAndReturn(const std::string& name, int maxWorkers)
{
    addQueue(name, maxWorkers);
    return queue(name, true);
}

std::shared_ptr<Queue> Manager::queue(const std::string& name, bool throwIfMissing)
{
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(name);
    if (it != m_queues.end())
        return it->second;
    if (throwIfMissing)
        throw Vorn::GenericException(Vorn::format("Task queue not found | name=%s", name.c_str()), 0);
    return nullptr;
}

bool Manager::queueExists(const std::string& name)
{
    return queue(name, false) != nullptr;
}

std::vector<std::shared_ptr<Queue>> Manager::queues()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<Queue>> result;
    for (auto& [name, queue] : m_queues)
        result.push_back(queue);
    return result;
}

void Manager::removeQueue(const std::string& name)
{
    if (auto found = queue(name, false))
        found->remove();
}

void Manager::removeQueueAsync(const std::string& name)
{
    if (auto found = queue(name, false))
        found->removeAsync();
}

TaskAddResult Manager::addTask(std::shared_ptr<Task> task, const std::string& queueName)
{
    return queue(queueName, true)->addTask(std::move(task));
}

bool Manager::cancelTaskAsync(int taskId)
{
    std::shared_ptr<Task> task;
    std::shared_ptr<Queue> owner;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_tasksById.find(taskId);
        if (it == m_tasksById.end())
            return true;
        task = it->second;
        owner = task->m_queue.lock();
    }
    if (!owner)
        return true; // its queue is gone: nothing of it runs any more
    return owner->cancelTaskAsync(*task);
}

void Manager::cancelTask(int taskId)
{
    while (!cancelTaskAsync(taskId))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TaskRunInfo Manager::getTaskRunInfo(int taskId)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tasksById.find(taskId);
    if (it == m_tasksById.end())
        return TaskRunInfo{};
    std::shared_ptr<TaskRun> run = it->second->m_currentRun.lock();
    if (!run || it->second->m_queue.expired())
        return TaskRunInfo{};
    return TaskRunInfo{taskId, run->m_state};
}

void Manager::eraseFromIndexes(const std::shared_ptr<Task>& task)
{
    auto byId = m_tasksById.find(task->m_id);
    if (byId != m_tasksById.end() && byId->second == task)
        m_tasksById.erase(byId);
    auto [first, last] = m_tasksByTag.equal_range(task->m_options.tag);
    for (auto it = first; it != last; ++it) {
        if (it->second == task) {
            m_tasksByTag.erase(it);
            break;
        }
    }
}

void Manager::deliverDeferred()
{
    std::unique_lock lock(m_mutex);
    if (m_delivering)
        return; // the delivering thread picks these up, in order
    m_delivering = true;
    try {
        while (!m_deferred.empty()) {
            std::vector<Vorn::UniqueFunction<void()>> batch;
            batch.swap(m_deferred);
            lock.unlock();
            for (auto& call : batch)
                call();
            batch.clear(); // captures released without the lock
            lock.lock();
        }
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        m_delivering = false;
        throw;
    }
    m_delivering = false;
}

RunContext::~RunContext() = default;
RunContextImpl::~RunContextImpl() = default;

int RunContextImpl::id() const
{
    std::lock_guard lock(m_manager.m_mutex);
    return m_run.m_task->id();
}

bool RunContextImpl::canceled() const
{
    std::lock_guard lock(m_manager.m_mutex);
    return m_run.m_state == TaskRun::Canceling;
}

} // namespace Vorn::Tasks
