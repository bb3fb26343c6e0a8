#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Async/SpinPause.h>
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

namespace {

constexpr int FinishWaitRounds = 1;
constexpr int FinishWaitPauses = 1000;
constexpr std::chrono::microseconds FinishWaitLimit{100};
// Finished runs dropped per hold of the engine mutex: others get in between batches.
constexpr size_t RetentionBatch = 512;

// Calls the thread that holds the engine mutex makes itself once it has released it.
thread_local std::vector<Vorn::UniqueFunction<void()>> t_ownCalls;
// Runs this thread took for a pool thread while it held the engine mutex: handed over first
// when it releases it, before any delivery, which may block in a handler for as long as it likes.
thread_local std::vector<Vorn::UniqueFunction<void()>> t_ownStarts;

// The most calls a list handed over keeps room for, for the next time: every add defers a few,
// and a list that starts without room costs an allocation or two each time.
constexpr size_t KeptRoom = 64;

// Gives `used` (its calls made) back to `list` as its storage, when that is empty and without room.
void keepStorage(std::vector<Vorn::UniqueFunction<void()>>& used, std::vector<Vorn::UniqueFunction<void()>>& list)
{
    used.clear();
    if (list.empty() && list.capacity() == 0 && used.capacity() <= KeptRoom)
        list.swap(used);
}

// Makes every call of `calls`, one failing not costing the others theirs; the first exception is
// kept in `first` unless it holds one already.
void callEach(std::vector<Vorn::UniqueFunction<void()>>& calls, std::exception_ptr& first)
{
    for (auto& call : calls) {
        try {
            call();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
}

} // namespace

// The declaration says what it acquires; the shared helper is not annotated.
void Manager::lockBriefly(Vorn::Mutex& mutex) VORN_NO_THREAD_SAFETY_ANALYSIS
{
    Vorn::Async::lockBriefly(mutex);
}

void Manager::EngineLock::unlock()
{
    if (!m_lock.owns_lock())
        return;
    std::vector<Vorn::UniqueFunction<void()>> own;
    own.swap(t_ownCalls);
    std::vector<Vorn::UniqueFunction<void()>> starts;
    starts.swap(t_ownStarts);
    // Deferred calls are left to the thread delivering already, which takes them up after its own,
    // in order, before it stops. Otherwise this thread delivers them: taken over while it still
    // holds the mutex, which it then takes only once more, unless it has runs to hand to the pool
    // first. Those go out before any delivery and, where the pool refuses them, may call a
    // finished callback here, which must not hold up the deliveries of other threads meanwhile:
    // then the calls are taken up after the starts, as another thread may take them up first.
    std::vector<Vorn::UniqueFunction<void()>> batch;
    bool deliver = false;
    bool deliverLater = false;
    if (!m_manager.m_deferred.empty() && !m_manager.m_delivering) {
        if (starts.empty()) {
            m_manager.startDelivering(batch);
            deliver = true;
        } else {
            ++m_manager.m_pendingDeliveries;
            deliverLater = true;
        }
    }
    m_lock.unlock();
    for (auto& start : starts)
        start(); // reports its own failure
    keepStorage(starts, t_ownStarts);
    if (deliverLater)
        deliver = m_manager.takeOverDeferred(batch);
    if (deliver) {
        std::exception_ptr error = m_manager.deliverDeferred(batch);
        if (error && !m_error)
            m_error = error;
    }
    callEach(own, m_error);
}

void Manager::deferToThisThread(Vorn::UniqueFunction<void()>&& fn)
{
    t_ownCalls.push_back(std::move(fn));
}

void Manager::startAfterUnlock(Vorn::UniqueFunction<void()>&& start)
{
    t_ownStarts.push_back(std::move(start));
}

Manager::Manager(std::shared_ptr<Vorn::Async::Threads::Manager> threads, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Vorn::Events::IManager> events, std::shared_ptr<Vorn::TimeSource> time)
    : m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_log(std::move(log)), m_threads(std::move(threads)),
      m_events(std::move(events)),
      m_finishWaitPauses(Vorn::Async::Threads::Manager::usableProcessors() > 2 ? FinishWaitPauses : 0),
      m_finishWait(FinishWaitLimit)
{
}

Manager::~Manager()
{
    // Makes sure no other thread is still inside the engine, nor delivering its deferred calls,
    // before the members go.
    Vorn::MutexLock lock(m_mutex);
    waitForDeliveries(lock.native());
}

void Manager::waitForDeliveries(std::unique_lock<std::mutex>& lock)
{
    // A call being delivered may stop the engine itself: its own delivery cannot be waited for.
    if (m_delivering && m_deliveringThread == std::this_thread::get_id())
        return;
    m_stateChanged.cv.wait(lock, [this]() VORN_REQUIRES(m_mutex) { return m_pendingDeliveries == 0 && !m_delivering; });
}

void Manager::setState(EState state)
{
    m_state = state;
    m_stateChanged.cv.notify_all();
}

Manager::EState Manager::state() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_state;
}

void Manager::setFinishedRunRetention(std::chrono::milliseconds retention, std::chrono::milliseconds period)
{
    Vorn::MutexLock lock(m_mutex);
    m_retention = retention;
    m_housekeepingPeriod = period;
}

void Manager::start()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != Stopped)
        throw Vorn::GenericException("Tasks are already running", 0);
    m_stopRequested = false;
    setState(Starting);
    try {
        m_threads->start([this] { runEngine(); }, Vorn::Log::callerWhere());
    } catch (...) {
        setState(Stopped);
        throw;
    }
    m_stateChanged.cv.wait(lock.native(), [this] { return m_state != Starting; });
}

void Manager::runEngine()
{
    if (Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance())
        context->m_context = "Tasks";
    Vorn::Async::EventLoop::EventLoop* loop = nullptr;
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_state == Stopping) {
            setState(Stopped);
            return;
        }
        // Its timers (delays, daily times, retries, housekeeping) wait on the engine's clock, the
        // one the runs are stamped with and found due by.
        m_loop = std::make_unique<Vorn::Async::EventLoop::EventLoop>(m_log, m_time);
        m_loopThread = std::this_thread::get_id();
        m_loop->call([this] { removeFinishedTaskRuns(); }, m_housekeepingPeriod);
        loop = m_loop.get();
        {
            Vorn::MutexLock finishLock(m_finishMutex);
            m_finishLoop = loop;
        }
        setState(Running);
    }
    loop->run();

    {
        std::unique_ptr<Vorn::Async::EventLoop::EventLoop> endedLoop;
        std::map<std::string, std::shared_ptr<Queue>> queues;
        decltype(m_tasksByTag) byTag;
        decltype(m_tasksById) byId;
        std::vector<FinishedRun> finished;
        {
            Vorn::MutexLock lock(m_mutex);
            endedLoop.swap(m_loop);
            {
                Vorn::MutexLock finishLock(m_finishMutex);
                m_finishLoop = nullptr;
                finished.swap(m_finished);
                m_finishedCount.store(0, std::memory_order_relaxed);
                m_finishPosted = false;
            }
            queues.swap(m_queues);
            byTag.swap(m_tasksByTag);
            byId.swap(m_tasksById);
            m_nextId = 1;
            if (m_state == Running)
                setState(Stopping); // the loop is gone: nothing may stop it again
        }
        // Tasks and their captures are released here, without the engine mutex but before the
        // engine reports itself stopped: what they release may still call into the engine.
    }
    Vorn::MutexLock lock(m_mutex);
    setState(Stopped);
}

void Manager::postFinished(std::shared_ptr<Queue> queue, TaskRun* run, bool success)
{
    // A run ends before its queue can go, and the engine loop ends only after the last queue:
    // the loop is there for every run that ends.
    Vorn::MutexLock lock(m_finishMutex);
    m_finished.push_back(FinishedRun{std::move(queue), run, success});
    m_finishedCount.store(m_finished.size(), std::memory_order_relaxed);
    if (!m_finishPosted) {
        m_finishPosted = true;
        m_finishLoop->call([this] { processFinished(); });
    }
}

void Manager::processFinished()
{
    m_finishWait.woken(m_finishIdleSince);
    for (int idle = 0;;) {
        std::vector<FinishedRun> batch;
        {
            Vorn::MutexLock lock(m_finishMutex);
            batch.swap(m_finished);
            m_finishedCount.store(0, std::memory_order_relaxed);
            if (batch.empty() && idle == FinishWaitRounds) {
                m_finishPosted = false;
                m_finishIdleSince = Vorn::Async::Threads::BriefWait::sleepingSince();
                return;
            }
        }
        if (batch.empty()) {
            // Runs started a moment ago often end a moment later: a short look for them saves
            // posting to this loop again and waking it.
            ++idle;
            for (int i = 0; i < m_finishWaitPauses && m_finishedCount.load(std::memory_order_relaxed) == 0; ++i)
                Vorn::Async::spinPause();
            // Where it may not spin, a wait that yields, while such waits pay off.
            if (m_finishWaitPauses == 0 && m_finishWait.worthwhile())
                m_finishWait.wait([this] { return m_finishedCount.load(std::memory_order_relaxed) != 0; });
            continue;
        }
        idle = 0;
        for (FinishedRun& finished : batch)
            finished.queue->finishTaskRun(finished.run, finished.success);
    }
}

void Manager::removeFinishedTaskRuns()
{
    std::vector<std::shared_ptr<Queue>> queues;
    std::chrono::system_clock::time_point limit;
    {
        Vorn::MutexLock lock(m_mutex);
        for (auto& [name, queue] : m_queues)
            queues.push_back(queue);
        limit = m_time->systemTime() - m_retention;
    }
    // In batches, so that a burst of ended runs never holds the engine mutex for long.
    for (const std::shared_ptr<Queue>& queue : queues) {
        for (bool more = true; more;) {
            std::vector<std::shared_ptr<TaskRun>> removed; // released after the mutex
            // The queue's manager is this one; named so, the analysis sees the mutex the call needs.
            EngineLock lock(queue->m_manager);
            more = queue->removeFinishedTaskRuns(limit, RetentionBatch, removed);
        }
    }
    Vorn::MutexLock lock(m_mutex);
    if (m_loop)
        m_loop->call([this] { removeFinishedTaskRuns(); }, m_housekeepingPeriod);
}

void Manager::stopAsync()
{
    std::map<std::string, std::shared_ptr<Queue>> queues;
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_state == Starting) {
            setState(Stopping);
            return;
        }
        if (m_state != Running)
            return;
        // From here on no queue is added: one added behind the copy below would never be removed.
        m_stopRequested = true;
        queues = m_queues;
    }
    // Each queue goes once its last run has ended, all at the same time: a run that does not end
    // holds back only its own queue.
    for (auto& [name, queue] : queues)
        queue->removeAsync();
    EngineLock lock(*this);
    if (m_state != Running)
        return;
    if (!m_queues.empty())
        setState(Stopping); // the last queue to go stops the loop
    else if (m_loop)
        m_loop->stopAsync();
}

std::thread::id Manager::loopThread() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_loop ? m_loopThread : std::thread::id();
}

void Manager::stop()
{
    stopAsync();
    Vorn::MutexLock lock(m_mutex);
    m_stateChanged.cv.wait(lock.native(), [this] { return m_state == Stopped; });
    // The events and callbacks of the last runs may still be on their way on another thread.
    waitForDeliveries(lock.native());
}

void Manager::addQueue(const std::string& name, int maxWorkers)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != Running || m_stopRequested)
        throw Vorn::GenericException("Tasks are not running", 0);
    if (maxWorkers < 1 || maxWorkers > MaxQueueWorkers)
        throw Vorn::GenericException(
            Vorn::format("Task queue worker limit is invalid | name=%s | maxWorkers=%d | allowed=1-%d", name.c_str(),
                         maxWorkers, MaxQueueWorkers),
            0);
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
    // Asked for every task the bus adds, while runs that end take the mutex.
    lockBriefly(m_mutex);
    Vorn::MutexLock lock(m_mutex, std::adopt_lock);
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
    Vorn::MutexLock lock(m_mutex);
    std::vector<std::shared_ptr<Queue>> result;
    for (auto& [name, queue] : m_queues)
        result.push_back(queue);
    return result;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Manager::unfinishedRunNames(std::size_t maxNameBytes)
{
    const auto cut = [maxNameBytes](const std::string& name) {
        if (name.size() <= maxNameBytes)
            return name;
        // Not within a UTF-8 sequence: back to the start of the one the limit falls in.
        std::size_t end = maxNameBytes;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
        return name.substr(0, end) + "...";
    };
    Vorn::MutexLock lock(m_mutex);
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& [name, queue] : m_queues) {
        std::vector<std::string> names;
        for (const auto* list : {&queue->m_runningRuns, &queue->m_waiting})
            for (const std::shared_ptr<TaskRun>& run : *list)
                names.push_back(cut(run->m_task->name()));
        if (!names.empty())
            result.emplace_back(name, std::move(names));
    }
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
        Vorn::MutexLock lock(m_mutex);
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
    while (!cancelTaskAsync(taskId)) {
        // The run is marked to cancel; asked from inside it, its end comes once this returns.
        if (waitWouldBlockItself(taskId))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool Manager::waitWouldBlockItself(int taskId) const
{
    Vorn::MutexLock lock(m_mutex);
    if (onEngineThread())
        return true;
    auto it = m_tasksById.find(taskId);
    if (it == m_tasksById.end())
        return false;
    // The run itself, or its finished callback where that runs on a pool thread of its own.
    const std::shared_ptr<TaskRun> run = it->second->m_currentRun.lock();
    return run && run->m_thread.load() == std::this_thread::get_id();
}

TaskRunInfo Manager::getTaskRunInfo(int taskId)
{
    Vorn::MutexLock lock(m_mutex);
    auto it = m_tasksById.find(taskId);
    if (it == m_tasksById.end())
        return TaskRunInfo{};
    std::shared_ptr<TaskRun> run = it->second->m_currentRun.lock();
    if (!run || it->second->m_queue.expired())
        return TaskRunInfo{};
    return TaskRunInfo{taskId, run->m_state};
}

void Manager::addToIndexes(const std::shared_ptr<Task>& task)
{
    // Ids grow, so a new task goes last: hinted there, it costs no walk down the tag's tree.
    auto& byTag = m_tasksByTag[task->m_options.tag];
    byTag.insert_or_assign(byTag.end(), task->m_id, task);
    m_tasksById[task->m_id] = task;
}

void Manager::eraseFromIndexes(const std::shared_ptr<Task>& task)
{
    auto byId = m_tasksById.find(task->m_id);
    if (byId != m_tasksById.end() && byId->second == task)
        m_tasksById.erase(byId);
    auto byTag = m_tasksByTag.find(task->m_options.tag);
    if (byTag == m_tasksByTag.end())
        return;
    auto entry = byTag->second.find(task->m_id);
    if (entry != byTag->second.end() && entry->second == task)
        byTag->second.erase(entry);
    if (byTag->second.empty())
        m_tasksByTag.erase(byTag);
}

bool Manager::takeOverDeferred(std::vector<Vorn::UniqueFunction<void()>>& batch)
{
    lockBriefly(m_mutex);
    Vorn::MutexLock lock(m_mutex, std::adopt_lock);
    --m_pendingDeliveries;
    // Another thread may have taken the calls up meanwhile, or be delivering still.
    if (m_delivering || m_deferred.empty()) {
        m_stateChanged.cv.notify_all();
        return false;
    }
    startDelivering(batch);
    return true;
}

void Manager::startDelivering(std::vector<Vorn::UniqueFunction<void()>>& batch)
{
    m_delivering = true;
    m_deliveringThread = std::this_thread::get_id();
    batch.swap(m_deferred);
}

std::exception_ptr Manager::deliverDeferred(std::vector<Vorn::UniqueFunction<void()>>& batch, bool mayHandOn)
{
    std::exception_ptr first;
    for (;;) {
        callEach(batch, first);
        batch.clear(); // captures released without the lock
        {
            lockBriefly(m_mutex);
            Vorn::MutexLock lock(m_mutex, std::adopt_lock);
            if (m_deferred.empty()) {
                keepStorage(batch, m_deferred);
                m_delivering = false;
                m_deliveringThread = {};
                m_stateChanged.cv.notify_all();
                return first;
            }
            // Deferred meanwhile, by this thread's calls or another's: delivered next, in order.
            batch.swap(m_deferred);
        }
        // A thread that came to deliver on its way out of the engine (a caller's, a run's) delivers what
        // it found; what came while it did, and what keeps coming (the changes of runs that repeat
        // faster than their events are handled, handlers that add tasks), goes on, in order, on a thread
        // of the pool: whatever the thread was doing resumes (a round of a repeating task's changes
        // with a name of MiBs took 29 s).
        if (mayHandOn && handOnDeliveries(batch)) {
            return first;
        }
    }
}

bool Manager::handOnDeliveries(std::vector<Vorn::UniqueFunction<void()>>& batch)
{
    auto rest = std::make_shared<std::vector<Vorn::UniqueFunction<void()>>>(std::move(batch));
    batch.clear();
    const auto deliveringHere = [this](std::thread::id thread) {
        lockBriefly(m_mutex);
        Vorn::MutexLock lock(m_mutex, std::adopt_lock);
        m_deliveringThread = thread;
    };
    // This thread delivers no more: a stop it makes from here on waits for the deliveries.
    deliveringHere({});
    try {
        static const std::string workName = Vorn::Log::callerWhere();
        m_threads->start(
            [this, rest, deliveringHere] {
                deliveringHere(std::this_thread::get_id());
                if (const std::exception_ptr error = deliverDeferred(*rest, false)) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        m_log->write(Vorn::Log::Level::Error,
                                     Vorn::format("Task engine: a deferred call failed | error=%s", e.what()));
                    } catch (...) {
                        m_log->write(Vorn::Log::Level::Error, "Task engine: a deferred call failed");
                    }
                }
            },
            workName);
        return true;
    } catch (const std::exception&) {
        // No thread for them (the pool is stopping): delivered here.
        deliveringHere(std::this_thread::get_id());
        batch = std::move(*rest);
        return false;
    }
}

RunContext::~RunContext() = default;
RunContextImpl::~RunContextImpl() = default;

int RunContextImpl::id() const
{
    // Read without the engine mutex: the id is given once, under it, before the run is handed to
    // the pool thread that asks, and never changes; every run of the bus asks for it.
    return m_run.m_task->id();
}

bool RunContextImpl::canceled() const
{
    Vorn::MutexLock lock(m_manager.m_mutex);
    return m_run.m_state == TaskRun::Canceling;
}

} // namespace Vorn::Tasks
