#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskRun.h>
#include <Vorn/ThreadSafety.h>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Events {
class IManager;
}

namespace Vorn::Tasks {

class Manager;

/// One named queue of the task engine: keeps planned runs in due order, starts due runs on pool
/// threads while fewer than maxWorkers run, applies retries and the execution plan when a run ends.
/// Created by the engine; guarded by the engine's mutex; thread-safe.
class VORN_API Queue : public std::enable_shared_from_this<Queue> {
public:
    Queue(std::shared_ptr<Vorn::Async::Threads::Manager> threads, Manager& manager,
          std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Events::IManager> events, const std::string& name,
          int maxWorkers);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& name() const { return m_name; }
    /// The most runs of the queue that run at once.
    int32_t maxWorkers() const { return m_maxWorkers; }

    TaskAddResult addTask(std::shared_ptr<Task> task);
    bool cancelTaskAsync(const Task& task);
    /// No run waiting and none running (finished runs do not count).
    bool empty() const;
    /// Whether others than the queue's maker may add work to it, empty or remove it: services
    /// that act for others (the host's task bus) ask this. A new queue is its maker's alone.
    bool openToAll() const { return m_openToAll.load(); }
    void setOpenToAll(bool open) { m_openToAll.store(open); }
    /// The pool thread of each run that runs now (only those of the task named `taskName`, when
    /// given); an empty id for one that has not begun yet.
    std::vector<std::thread::id> runningThreads(const std::string& taskName = {}) const;
    /// Cancels every waiting run and asks the running ones to cancel; answers how many waiting runs
    /// it cancelled.
    size_t clear();
    /// Clears the queue and returns once its last running run has ended and it left the engine;
    /// asked on the engine thread or from inside one of its runs, it returns at once instead.
    void remove();
    void removeAsync();

    /// Milliseconds from `now` to the next local `runAt` (a null time counts as midnight); a time
    /// already reached today moves to tomorrow. A time that exists twice on the day the clocks go
    /// back is the earlier instant; one that does not exist, the day they go forward, is the
    /// instant of the change.
    static int64_t msUntilNextRunAt(const Vorn::Time& runAt, std::chrono::system_clock::time_point now);
    /// The pause before retry number `attempt` (1 and up): min(max, 2^(min(attempt, 8) - 1) * min).
    static std::chrono::milliseconds retryBackoff(int attempt, std::chrono::milliseconds minBackoff,
                                                  std::chrono::milliseconds maxBackoff);

private:
    friend class Manager;

    void createNextTaskRun(const std::shared_ptr<Task>& task, std::chrono::milliseconds delay)
        VORN_REQUIRES(m_manager.m_mutex);
    void doTasks() VORN_REQUIRES(m_manager.m_mutex);
    void startTaskRun(const std::shared_ptr<TaskRun>& run);
    void executeTaskRun(TaskRun& run);
    /// The processing of a run's end; `ended` is one of m_runningRuns. On the engine thread, or
    /// with the queue `held` on the run's own pool thread, for a task whose finished callback may
    /// block: that thread then calls the callback itself.
    void finishTaskRun(TaskRun* ended, bool success, std::shared_ptr<Queue> held = nullptr);
    /// Lets the queue `held` by a run's own thread go with a deferred call, which the engine's stop
    /// waits for: once the run has left the running runs the queue may be removed meanwhile.
    void letGo(std::shared_ptr<Queue>& held) VORN_REQUIRES(m_manager.m_mutex);
    /// Calls the finished callback of a task whose callback may block on a pool thread (caller
    /// holds the engine mutex); that thread goes on in finishedCallbackReturned.
    void finishOffEngine(const std::shared_ptr<TaskRun>& run, bool success, bool callbackSuccess, bool last);
    /// The rest of a run's end once its finished callback has returned, on the callback's thread.
    void finishedCallbackReturned(std::shared_ptr<Queue> self, std::shared_ptr<TaskRun> held, bool success, bool last);
    std::list<std::shared_ptr<TaskRun>>::iterator findRunning(const TaskRun* ended);
    /// Moves an ended run from the running runs to the finished ones.
    void retireRun(std::list<std::shared_ptr<TaskRun>>::iterator running);
    bool mayPlanNext(const TaskRun& run, bool last) const;
    void planNextRun(const std::shared_ptr<Task>& task) VORN_REQUIRES(m_manager.m_mutex);
    /// Starts due runs, or completes a removal or tells that the queue is empty.
    void afterRunEnded() VORN_REQUIRES(m_manager.m_mutex);
    bool retryTask(const std::shared_ptr<Task>& task) VORN_REQUIRES(m_manager.m_mutex);
    bool checkWaitingUniqueness(const Task& task) const;
    void callFinishedCallback(Task& task, const TaskRun& run, bool success, bool last);
    /// Drops up to `budget` runs that ended before `limit` (handing them to `removed`, to be
    /// released without the mutex); true when more may be left.
    bool removeFinishedTaskRuns(std::chrono::system_clock::time_point limit, size_t budget,
                                std::vector<std::shared_ptr<TaskRun>>& removed) VORN_REQUIRES(m_manager.m_mutex);
    size_t clearInternal() VORN_REQUIRES(m_manager.m_mutex);
    void destroyInternal() VORN_REQUIRES(m_manager.m_mutex);
    bool emptyInternal() const;
    void removeInternal() VORN_REQUIRES(m_manager.m_mutex);
    void removeTaskRunInternal(const std::shared_ptr<TaskRun>& run) VORN_REQUIRES(m_manager.m_mutex);
    void setTaskRunState(TaskRun& run, TaskRun::State state) VORN_REQUIRES(m_manager.m_mutex);
    void raiseEmptyEvent();
    void cancelWaitingTask(const std::shared_ptr<TaskRun>& run) VORN_REQUIRES(m_manager.m_mutex);

public:
    /// The most Errors "Task run ended with an error" a queue writes in runErrorWindow; the next
    /// one after a pause says how many were left out (" | suppressed=N").
    static constexpr int runErrorLines = 10;
    static constexpr std::chrono::seconds runErrorWindow{10};

private:
    std::string m_name;
    int32_t m_maxWorkers;
    int32_t m_running = 0;
    Manager& m_manager;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    int32_t m_state = 0;   // 0 active, 1 removing, 2 removed
    uint64_t m_clears = 0; // how often the queue was cleared (or removed), for the ends of runs meanwhile
    Vorn::Async::SyncEvent m_removed{true};
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    /// Bounds the Errors of the queue's failed runs: a task repeating every few milliseconds that
    /// fails at each run would otherwise write hundreds of lines a second.
    Vorn::Log::RateLimit m_runErrorLimit;
    std::list<std::shared_ptr<TaskRun>> m_waiting;
    std::list<std::shared_ptr<TaskRun>> m_finishedRuns;
    std::list<std::shared_ptr<TaskRun>> m_runningRuns;
    std::unordered_map<std::string, std::shared_ptr<Task>> m_waitingReferences;
    std::unordered_map<std::string, std::shared_ptr<Task>> m_runningReferences;
    std::atomic<bool> m_openToAll{false};
};

} // namespace Vorn::Tasks
