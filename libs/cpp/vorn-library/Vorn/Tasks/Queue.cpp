#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/RunContextImpl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace Vorn::Tasks {

namespace {

// Far enough for any plan, near enough that adding it to a clock cannot overflow.
constexpr std::chrono::milliseconds MaxDelay{100LL * 365 * 24 * 3600 * 1000};

void logError(Vorn::Log::ILog& log, const std::string& message)
{
    log.write(Vorn::Log::Level::Error, message);
}

// Calls a finished callback with the task's log context current, keeping its errors here.
void invokeFinished(Vorn::Log::ILog& log, Task::FinishedCallback& finished, const Task& task, bool success, bool last)
{
    Vorn::Log::ThreadContext context;
    context.m_context = task.options().logContext;
    context.m_subsystem = task.options().logSubsystem;
    FinishContext finish{success, task.id(), last};
    try {
        finished(finish);
    } catch (const std::exception& e) {
        logError(log, Vorn::format("Task's finish step ended with an error | task=%s | error=%s", task.name().c_str(),
                                   e.what()));
    } catch (...) {
        logError(log, Vorn::format("Task's finish step ended with an error of no known kind | task=%s",
                                   task.name().c_str()));
    }
}

} // namespace

Queue::Queue(std::shared_ptr<Vorn::Async::Threads::Manager> threads, Manager& manager,
             std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events,
             const std::string& name, int maxWorkers)
    : m_name(name), m_maxWorkers(maxWorkers), m_manager(manager), m_threads(std::move(threads)), m_log(std::move(log)),
      m_events(std::move(events)), m_runErrorLimit(runErrorLines, runErrorWindow, manager.m_time)
{
}

Queue::~Queue() = default;

namespace {

/// The local wall-clock time at `instant`, as seconds counted as if the wall clock were UTC.
std::time_t wallClockAt(std::time_t instant)
{
    std::tm local{};
    ::localtime_r(&instant, &local);
    return ::timegm(&local);
}

/// The instant the local time of day `wanted` (a day's fields, normalised or not) is read as: the
/// earlier of the two where the clocks go back and the time exists twice, the instant of the change
/// where they go forward and it does not exist.
std::time_t instantOfLocal(std::tm wanted)
{
    std::tm utcFields = wanted;
    const std::time_t wall = ::timegm(&utcFields); // also normalises the day
    std::time_t found = 0;
    bool any = false;
    std::time_t lowest = std::numeric_limits<std::time_t>::max();
    std::time_t highest = std::numeric_limits<std::time_t>::min();
    // Read in standard time, in daylight-saving time and as the library chooses: each reading that
    // gives the wanted wall-clock time back is an instant that has it.
    for (const int isDst : {0, 1, -1}) {
        std::tm local = wanted;
        local.tm_isdst = isDst;
        const std::time_t instant = std::mktime(&local);
        if (instant == static_cast<std::time_t>(-1)) {
            continue;
        }
        lowest = std::min(lowest, instant);
        highest = std::max(highest, instant);
        if (wallClockAt(instant) == wall && (!any || instant < found)) {
            found = instant;
            any = true;
        }
    }
    if (any || lowest > highest) {
        return any ? found : wall;
    }
    // None has it: the clocks jump over it. The change is the first instant whose wall-clock time
    // is at least the wanted one, between the readings before and after the jump.
    if (!(wallClockAt(lowest) < wall && wallClockAt(highest) > wall)) {
        return highest;
    }
    std::time_t before = lowest;
    std::time_t after = highest;
    while (after - before > 1) {
        const std::time_t middle = before + (after - before) / 2;
        (wallClockAt(middle) < wall ? before : after) = middle;
    }
    return after;
}

} // namespace

int64_t Queue::msUntilNextRunAt(const Vorn::Time& runAt, std::chrono::system_clock::time_point now)
{
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t nowSeconds = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    ::localtime_r(&nowSeconds, &today);
    // Through the calendar, not by seconds of the day: on a day the clocks change, a day has 23 or
    // 25 hours, and the time of day is meant in the offset in force then.
    const auto at = [&](int daysAhead) {
        std::tm local = today;
        local.tm_mday += daysAhead;
        local.tm_hour = runAt.isNull() ? 0 : runAt.hour();
        local.tm_min = runAt.isNull() ? 0 : runAt.minute();
        local.tm_sec = runAt.isNull() ? 0 : runAt.second();
        return static_cast<int64_t>(instantOfLocal(local)) * 1000;
    };
    // In milliseconds from the exact now: a run starts on its second, not up to one later.
    int64_t next = at(0);
    if (next <= nowMs)
        next = at(1);
    return next - nowMs;
}

std::chrono::milliseconds Queue::retryBackoff(int attempt, std::chrono::milliseconds minBackoff,
                                              std::chrono::milliseconds maxBackoff)
{
    const int exponent = std::min(attempt, 8) - 1;
    const double product = std::ldexp(static_cast<double>(minBackoff.count()), exponent);
    // Truncated toward zero; a product beyond 64 bits saturates instead of wrapping.
    const int64_t backoff = product >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(product);
    return std::min(maxBackoff, std::chrono::milliseconds(backoff));
}

TaskAddResult Queue::addTask(std::shared_ptr<Task> task)
{
    Manager::EngineLock lock(m_manager);
    if (m_state != 0 || !m_manager.m_loop)
        throw Vorn::GenericException(Vorn::format("Queue is not running | state=%d", m_state), 0);
    const TaskOptions& options = task->m_options;
    if (!options.reference.empty()) {
        auto waiting = m_waitingReferences.find(options.reference);
        if (waiting != m_waitingReferences.end())
            return TaskAddResult(waiting->second->m_id, true);
        if (options.uniqueness == UniqueWaitingOrRunning) {
            auto running = m_runningReferences.find(options.reference);
            if (running != m_runningReferences.end())
                return TaskAddResult(running->second->m_id, true);
        }
    }
    task->m_id = m_manager.m_nextId++;
    task->m_queue = weak_from_this();
    m_manager.addToIndexes(task);

    std::chrono::milliseconds firstDelay{0};
    if (options.executionPlan.delay)
        firstDelay = *options.executionPlan.delay;
    else if (options.executionPlan.runAt)
        firstDelay =
            std::chrono::milliseconds(msUntilNextRunAt(*options.executionPlan.runAt, m_manager.m_time->systemTime()));
    createNextTaskRun(task, firstDelay);
    // A run due now starts at once when a worker is free, behind any run due before it.
    if (firstDelay.count() <= 0)
        doTasks();
    return TaskAddResult(task->m_id, false);
}

void Queue::createNextTaskRun(const std::shared_ptr<Task>& task, std::chrono::milliseconds delay)
{
    delay = std::clamp(delay, std::chrono::milliseconds(0), MaxDelay);
    auto run =
        std::make_shared<TaskRun>(task, m_manager.m_time->systemTime() + delay, m_manager.m_time->steadyTime() + delay);
    auto pos = m_waiting.end();
    while (pos != m_waiting.begin() && (*std::prev(pos))->m_due > run->m_due)
        --pos;
    m_waiting.insert(pos, run);
    const std::string& reference = task->m_options.reference;
    if (!reference.empty())
        m_waitingReferences.emplace(reference, task);
    task->m_currentRun = run;
    // A run due now needs no timer: whoever planned it looks at the due runs next (addTask, or
    // the end of finishTaskRun).
    if (delay.count() > 0) {
        m_manager.m_loop->call(
            [self = shared_from_this()] {
                Manager::EngineLock lock(self->m_manager);
                self->doTasks();
            },
            delay);
    }
    setTaskRunState(*run, TaskRun::Waiting);
}

void Queue::setTaskRunState(TaskRun& run, TaskRun::State state)
{
    run.m_state = state;
    // Raised once the engine mutex is released, with the run as it is now.
    m_manager.defer([self = shared_from_this(), snapshot = run] {
        // The name built once: raised three times per run, it would otherwise cost an allocation each.
        static const std::string name = Vorn::Events::eventName<EventTaskRunStateChanged>();
        self->m_events->raise(name, EventTaskRunStateChanged(*self, snapshot));
    });
}

void Queue::doTasks()
{
    if (m_state != 0)
        return;
    const auto now = m_manager.m_time->steadyTime();
    auto it = m_waiting.begin();
    while (m_running < m_maxWorkers && it != m_waiting.end()) {
        std::shared_ptr<TaskRun> run = *it;
        // Compared whole, not in truncated milliseconds: a run 0.9 ms short of its time would
        // otherwise start early whenever another run's end looks at the queue. The timer that
        // planned it fires at its time, not before.
        if (run->m_due > now)
            break; // later runs are due even later
        const std::string& reference = run->m_task->m_options.reference;
        if (!reference.empty() && m_runningReferences.count(reference)) {
            ++it; // waits until the run with its reference has ended
            continue;
        }
        if (!reference.empty()) {
            m_waitingReferences.erase(reference);
            m_runningReferences.emplace(reference, run->m_task);
        }
        it = m_waiting.erase(it);
        m_runningRuns.push_back(run);
        setTaskRunState(*run, TaskRun::Running);
        run->m_started = m_manager.m_time->systemTime();
        ++m_running;
        // Handed to the pool once the engine mutex is released: the hand-off may wake a thread,
        // and threads whose runs end would otherwise queue on the mutex meanwhile. Every caller
        // holds the queue until then (the adding thread, the engine thread's ended run or timer),
        // so a plain pointer does, which keeps the call small enough to need no allocation.
        m_manager.startAfterUnlock([self = this, run] { self->startTaskRun(run); });
    }
}

void Queue::startTaskRun(const std::shared_ptr<TaskRun>& run)
{
    try {
        static const std::string workName = Vorn::Log::callerWhere();
        // Plain pointers, small enough for the pool's call to hold without an allocation: the
        // run stays in m_runningRuns, and so the queue among the engine's queues, until its end
        // has been processed, which the call itself posts (or does, holding the queue) last.
        m_threads->start([self = this, ended = run.get()] { self->executeTaskRun(*ended); }, workName);
    } catch (const std::exception& e) {
        // No thread for it (the pool is stopping): the run ends as failed.
        logError(*m_log, Vorn::format("Task \"%s\" could not be started | queue=%s | message=%s",
                                      run->m_task->m_name.c_str(), m_name.c_str(), e.what()));
        Vorn::MutexLock lock(m_manager.m_mutex);
        if (m_manager.m_loop)
            m_manager.m_loop->call(
                [self = shared_from_this(), ended = run.get()] { self->finishTaskRun(ended, false); });
    }
}

void Queue::executeTaskRun(TaskRun& run)
{
    Task& task = *run.m_task;
    run.m_thread.store(std::this_thread::get_id());
    bool success = false;
    {
        // Scoped to the run, so that later work on this pool thread is not labelled with it.
        Vorn::Log::ThreadContext context;
        context.m_context = task.m_options.logContext;
        context.m_subsystem = task.m_options.logSubsystem;
        RunContextImpl runContext(m_manager, run);
        // What the log says of a run that failed: plain words, never the language's names for it. A
        // run that fails once it was cancelled (a read given up at a stop) ended as it was asked to.
        const auto ended = [&](const char* error) {
            if (runContext.canceled())
                m_log->write(Vorn::Log::Level::Info,
                             Vorn::format("Task run ended early, as it was cancelled | task=%s | queue=%s | error=%s",
                                          task.m_name.c_str(), m_name.c_str(), error));
            else if (const auto line = m_runErrorLimit.admit(
                         Vorn::format("Task run ended with an error | task=%s | queue=%s | error=%s",
                                      task.m_name.c_str(), m_name.c_str(), error)))
                logError(*m_log, *line);
        };
        try {
            // A reply made for the run (a read of the task list) ends once the run is cancelled.
            struct RunWanted final : Vorn::ReplyMeter::Wanted {
                const RunContextImpl& context;
                explicit RunWanted(const RunContextImpl& runContext) : context(runContext) {}
                bool givenUp() const override { return context.canceled(); }
            } wanted(runContext);
            const Vorn::ReplyMeter::WantedBy wantedBy(&wanted);
            if (task.m_runCallback)
                success = task.m_runCallback(runContext);
            else
                ended("the task has nothing to run");
        } catch (const std::exception& e) {
            ended(e.what());
            success = false;
        } catch (...) {
            ended("an error of no known kind");
            success = false;
        }
    }
    // A finish that may block runs on a pool thread of its own anyway: this one processes the end
    // and calls it, which saves a trip to the engine thread and a hand-off to another pool thread
    // per run. The engine never changes the flag, set before the task was added.
    if (task.m_finishedCallbackMayBlock)
        finishTaskRun(&run, success, shared_from_this());
    else
        m_manager.postFinished(shared_from_this(), &run, success);
}

std::list<std::shared_ptr<TaskRun>>::iterator Queue::findRunning(const TaskRun* ended)
{
    const auto running =
        std::find_if(m_runningRuns.begin(), m_runningRuns.end(),
                     [ended](const std::shared_ptr<TaskRun>& candidate) { return candidate.get() == ended; });
    if (running == m_runningRuns.end())
        std::terminate(); // a run ends once, and stays listed as running until then
    return running;
}

void Queue::retireRun(std::list<std::shared_ptr<TaskRun>>::iterator running)
{
    (*running)->m_finished = m_manager.m_time->systemTime();
    m_finishedRuns.splice(m_finishedRuns.end(), m_runningRuns, running);
}

bool Queue::mayPlanNext(const TaskRun& run, bool last) const
{
    // What came while the finished callback ran: a cancel of this run, a removal of the queue, or
    // a run of the same reference (a clear of the queue the caller tells, where the run has left
    // the running runs before its callback). Then no next run is planned, and the owner, told that more
    // runs would come, learns that the task has ended as for a cancelled waiting run.
    return !last && m_state == 0 && run.m_state != TaskRun::Canceling && checkWaitingUniqueness(*run.m_task);
}

void Queue::planNextRun(const std::shared_ptr<Task>& task)
{
    const ExecutionPlan& plan = task->m_options.executionPlan;
    const std::chrono::milliseconds delay =
        plan.runAt ? std::chrono::milliseconds(msUntilNextRunAt(*plan.runAt, m_manager.m_time->systemTime()))
                   : *plan.repeatAfter;
    createNextTaskRun(task, delay);
    task->m_attempts = 0;
}

void Queue::afterRunEnded()
{
    if (!emptyInternal()) {
        doTasks();
    } else if (m_state == 1) {
        destroyInternal();
        if (m_manager.m_state == Manager::Stopping && m_manager.m_queues.empty())
            m_manager.m_loop->stopAsync();
    } else {
        m_manager.defer([self = shared_from_this()] { self->raiseEmptyEvent(); });
    }
}

void Queue::finishTaskRun(TaskRun* ended, bool success, std::shared_ptr<Queue> held)
{
    Manager::EngineLock lock(m_manager);
    const auto running = findRunning(ended);
    std::shared_ptr<TaskRun> run = *running;
    std::shared_ptr<Task> task = run->m_task;
    --m_running;
    const std::string reference = task->m_options.reference;
    if (!reference.empty())
        m_runningReferences.erase(reference);
    const TaskRun::State old = run->m_state;
    const TaskRun::State final = success ? TaskRun::Succeeded : TaskRun::Failed;
    const ExecutionPlan& plan = task->m_options.executionPlan;

    if (m_state == 0 && !success && old != TaskRun::Canceling && retryTask(task)) {
        retireRun(running);
        setTaskRunState(*run, final);
        afterRunEnded();
        letGo(held);
        return;
    }
    const bool repeating = plan.runAt || plan.repeatAfter;
    // A repetition that cannot be planned (its reference already waits) makes this the last call.
    const bool last = !repeating || old == TaskRun::Canceling || m_state != 0 || !checkWaitingUniqueness(*task);
    if (task->m_finishedCallbackMayBlock && task->m_finishedCallback) {
        if (!held) {
            finishOffEngine(run, success, success, last);
            return;
        }
        // The run stays among the running runs until the callback has returned, and goes, as the
        // queue does, with the deferred call that comes after it: nothing of the task is released
        // on this thread once the engine may have stopped.
        task.reset();
        lock.unlock();
        callFinishedCallback(*run->m_task, *run, success, last);
        Queue& queue = *held;
        queue.finishedCallbackReturned(std::move(held), std::move(run), success, last);
        return;
    }
    retireRun(running);
    // A clear while the callback runs finds the run neither waiting nor running any more: the
    // count of clears tells that it came.
    const uint64_t clears = m_clears;
    lock.unlock();
    callFinishedCallback(*task, *run, success, last);
    lock.lock();
    const bool planNext = m_clears == clears && mayPlanNext(*run, last);
    setTaskRunState(*run, final);
    if (!last && !planNext) {
        lock.unlock();
        callFinishedCallback(*task, *run, false, true);
        lock.lock();
    }
    if (m_state == 2) {
        letGo(held);
        return;
    }
    if (planNext)
        planNextRun(task);
    afterRunEnded();
    letGo(held);
}

void Queue::letGo(std::shared_ptr<Queue>& held)
{
    if (held)
        m_manager.defer([queue = std::move(held)] {});
}

void Queue::finishOffEngine(const std::shared_ptr<TaskRun>& run, bool success, bool callbackSuccess, bool last)
{
    // Handed to the pool once the engine mutex is released. The run stays among the running runs
    // meanwhile, so the queue cannot go, nor the engine's loop end, before it comes back.
    m_manager.startAfterUnlock([self = shared_from_this(), run, success, callbackSuccess, last] {
        auto callBack = [self, run, success, callbackSuccess, last]() mutable {
            run->m_thread.store(std::this_thread::get_id());
            self->callFinishedCallback(*run->m_task, *run, callbackSuccess, last);
            // Processed on this thread: a trip to the engine thread and back per task costs more
            // than the processing itself.
            Queue& queue = *self;
            queue.finishedCallbackReturned(std::move(self), std::move(run), success, last);
        };
        try {
            static const std::string workName = Vorn::Log::callerWhere();
            self->m_threads->start(callBack, workName);
        } catch (const std::exception&) {
            callBack(); // no thread for it (the pool is stopping): called here, as on the engine's thread
        }
    });
}

void Queue::finishedCallbackReturned(std::shared_ptr<Queue> self, std::shared_ptr<TaskRun> held, bool success,
                                     bool last)
{
    Manager::EngineLock lock(m_manager);
    // The queue and the run go with a deferred call, which the engine's stop waits for, not with
    // this thread: what the task holds may not outlive the stop.
    const TaskRun* ended = held.get();
    m_manager.defer([self = std::move(self), held = std::move(held)] {});
    if (!m_manager.m_loop)
        return;
    const auto running = findRunning(ended);
    const std::shared_ptr<TaskRun> run = *running;
    const bool planNext = mayPlanNext(*run, last);
    if (!last && !planNext) {
        finishOffEngine(run, success, false, true);
        return;
    }
    retireRun(running);
    setTaskRunState(*run, success ? TaskRun::Succeeded : TaskRun::Failed);
    if (planNext)
        planNextRun(run->m_task);
    afterRunEnded();
}

bool Queue::retryTask(const std::shared_ptr<Task>& task)
{
    const TaskOptions& options = task->m_options;
    if (options.retryCount != -1 && task->m_attempts >= options.retryCount)
        return false;
    if (!checkWaitingUniqueness(*task))
        return false;
    task->m_attempts += 1;
    task->m_retried += 1;
    createNextTaskRun(task, retryBackoff(task->m_attempts, options.retryMinBackoff, options.retryMaxBackoff));
    return true;
}

bool Queue::checkWaitingUniqueness(const Task& task) const
{
    return task.m_options.reference.empty() || !m_waitingReferences.count(task.m_options.reference);
}

void Queue::callFinishedCallback(Task& task, const TaskRun&, bool success, bool last)
{
    // Engine thread (or the pool thread of a callback that may block), engine mutex not held; no
    // other thread touches the callbacks of a task whose run is being finished.
    if (last)
        task.m_runCallback.reset();
    if (!task.m_finishedCallback)
        return;
    invokeFinished(*m_log, task.m_finishedCallback, task, success, last);
    if (last)
        task.m_finishedCallback.reset();
}

void Queue::cancelWaitingTask(const std::shared_ptr<TaskRun>& run)
{
    setTaskRunState(*run, TaskRun::Canceling);
    const auto now = m_manager.m_time->systemTime();
    run->m_started = now;
    run->m_finished = now;
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (*it == run) {
            m_finishedRuns.splice(m_finishedRuns.end(), m_waiting, it);
            break;
        }
    }
    std::shared_ptr<Task> task = run->m_task;
    const std::string& reference = task->m_options.reference;
    if (!reference.empty()) {
        auto it = m_waitingReferences.find(reference);
        if (it != m_waitingReferences.end() && it->second == task)
            m_waitingReferences.erase(it);
    }
    // This is the task's last run: both callbacks leave the task now, and the finished callback is
    // called after the engine mutex is released, so it may call back into the engine, by the
    // thread that cancelled it (never the engine thread for another thread's cancel, where a
    // blocking call into the engine would wait for ever).
    const bool offThread = task->m_finishedCallbackMayBlock && task->m_finishedCallback;
    auto finish = [log = m_log, task, runCallback = std::move(task->m_runCallback),
                   finished = std::move(task->m_finishedCallback)]() mutable {
        runCallback.reset();
        if (finished)
            invokeFinished(*log, finished, *task, false, true);
    };
    if (offThread) {
        // A finish that may block runs on a thread of its own here too: the canceller (the stop,
        // or a caller emptying the queue) does not wait for someone else's callback.
        auto call = std::make_shared<decltype(finish)>(std::move(finish));
        m_manager.startAfterUnlock([threads = m_threads, call] {
            try {
                static const std::string workName = Vorn::Log::callerWhere();
                threads->start([call] { (*call)(); }, workName);
            } catch (const std::exception&) {
                (*call)(); // no thread for it (the pool is stopping): called here
            }
        });
    } else {
        m_manager.deferToThisThread(std::move(finish));
    }
    setTaskRunState(*run, TaskRun::Failed);
}

bool Queue::cancelTaskAsync(const Task& task)
{
    Manager::EngineLock lock(m_manager);
    if (task.m_queue.lock().get() != this)
        throw Vorn::GenericException(
            Vorn::format("Cannot cancel the task because it's not in the queue. | queue=%s | taskId=%d", m_name.c_str(),
                         task.m_id),
            0);
    std::shared_ptr<TaskRun> run = task.m_currentRun.lock();
    if (!run)
        return true;
    switch (run->m_state) {
    case TaskRun::Waiting:
        cancelWaitingTask(run);
        return true;
    case TaskRun::Running:
        setTaskRunState(*run, TaskRun::Canceling);
        return false;
    case TaskRun::Canceling:
        return false;
    default:
        return true;
    }
}

bool Queue::emptyInternal() const
{
    return m_waiting.empty() && m_runningRuns.empty();
}

bool Queue::empty() const
{
    Vorn::MutexLock lock(m_manager.m_mutex);
    return emptyInternal();
}

std::vector<std::thread::id> Queue::runningThreads(const std::string& taskName) const
{
    Vorn::MutexLock lock(m_manager.m_mutex);
    std::vector<std::thread::id> threads;
    for (const std::shared_ptr<TaskRun>& run : m_runningRuns)
        if (taskName.empty() || run->m_task->m_name == taskName)
            threads.push_back(run->m_thread.load());
    return threads;
}

size_t Queue::clearInternal()
{
    ++m_clears;
    for (const std::shared_ptr<TaskRun>& run : m_runningRuns)
        setTaskRunState(*run, TaskRun::Canceling);
    const std::list<std::shared_ptr<TaskRun>> waiting = m_waiting;
    for (const std::shared_ptr<TaskRun>& run : waiting)
        cancelWaitingTask(run);
    m_waiting.clear();
    m_waitingReferences.clear();
    return waiting.size();
}

size_t Queue::clear()
{
    Manager::EngineLock lock(m_manager);
    const size_t cancelled = clearInternal();
    if (emptyInternal())
        m_manager.defer([self = shared_from_this()] { self->raiseEmptyEvent(); });
    return cancelled;
}

void Queue::removeInternal()
{
    clearInternal();
    if (!m_runningRuns.empty())
        m_state = 1; // the last running run to finish completes the removal
    else
        destroyInternal();
}

void Queue::removeAsync()
{
    Manager::EngineLock lock(m_manager);
    if (m_state == 0)
        removeInternal();
}

void Queue::remove()
{
    Manager::EngineLock lock(m_manager);
    if (m_state != 0)
        return;
    removeInternal();
    lock.unlock(); // delivers the cancellations before waiting
    lock.lock();
    // Asked from inside a run of this queue (or its finished callback), it would wait for itself,
    // and on the engine thread for the ends it processes: the removal completes when the runs end.
    const std::thread::id caller = std::this_thread::get_id();
    if (m_manager.onEngineThread() ||
        std::any_of(m_runningRuns.begin(), m_runningRuns.end(),
                    [caller](const std::shared_ptr<TaskRun>& run) { return run->m_thread.load() == caller; }))
        return;
    m_removed.cv.wait(lock.raw(), [this] { return m_state == 2; });
}

void Queue::destroyInternal()
{
    // The queue's tasks leave the engine's indexes with it.
    const std::weak_ptr<Queue> self = weak_from_this();
    const auto ownedHere = [&self](const std::shared_ptr<Task>& task) {
        return !task->m_queue.owner_before(self) && !self.owner_before(task->m_queue);
    };
    std::erase_if(m_manager.m_tasksById, [&](const auto& entry) { return ownedHere(entry.second); });
    for (auto tag = m_manager.m_tasksByTag.begin(); tag != m_manager.m_tasksByTag.end();) {
        std::erase_if(tag->second, [&](const auto& entry) { return ownedHere(entry.second); });
        tag = tag->second.empty() ? m_manager.m_tasksByTag.erase(tag) : std::next(tag);
    }
    auto it = m_manager.m_queues.find(m_name);
    if (it != m_manager.m_queues.end() && it->second.get() == this)
        m_manager.m_queues.erase(it);
    // Nothing lists a removed queue's runs any more; timers that still hold the queue (a planned
    // run due much later) must not keep its tasks alive.
    m_finishedRuns.clear();
    m_state = 2;
    m_removed.set();
}

bool Queue::removeFinishedTaskRuns(std::chrono::system_clock::time_point limit, size_t budget,
                                   std::vector<std::shared_ptr<TaskRun>>& removed)
{
    // The list is in the order the runs ended: the first run young enough ends the pass (after a
    // step back of the wall clock a few older ones wait for a later pass).
    while (!m_finishedRuns.empty() && m_finishedRuns.front()->m_finished < limit) {
        if (removed.size() == budget)
            return true;
        removeTaskRunInternal(m_finishedRuns.front());
        removed.push_back(std::move(m_finishedRuns.front()));
        m_finishedRuns.pop_front();
    }
    return false;
}

void Queue::removeTaskRunInternal(const std::shared_ptr<TaskRun>& run)
{
    if (run->m_task->m_currentRun.lock() == run)
        m_manager.eraseFromIndexes(run->m_task);
}

void Queue::raiseEmptyEvent()
{
    m_events->raise("tasks.queueEmpty." + m_name, Vorn::Events::Event(Vorn::Log::Level::Trace));
}

} // namespace Vorn::Tasks
