#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Async/Threads/BriefWait.h>
#include <Vorn/Export.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/TimeSource.h>
#include <Vorn/UniqueFunction.h>

namespace Vorn::Log {
class ILog;
}
namespace Vorn::Async::Threads {
class Manager;
}
namespace Vorn::Async::EventLoop {
class EventLoop;
}
namespace Vorn::Events {
class IManager;
}

namespace Vorn::Tasks {

class Queue;

/// The in-process task engine: named queues, task ids, the indexes by id and by tag, and one
/// engine loop on a pool thread (timers, finish processing, housekeeping). Finished callbacks run
/// on that thread, but those of tasks whose callback may block (Task::setFinishedCallbackMayBlock)
/// run on the pool thread that ran the task, which processes that run's end itself, so they hold
/// up no other run's end and cost no trip to the engine thread. One plain mutex guards
/// the engine, its queues, tasks and runs. Run-state events and the finished callbacks of
/// cancelled waiting runs are delivered after that mutex is released, so they may call back in.
/// Thread-safe; stop must not run on the engine thread. cancelTask and removeQueue asked on the
/// engine thread, or from inside a run (or finish) they would wait for, do not wait: they mark
/// the runs and return, and the cancel or removal completes when those runs end.
class VORN_API Manager : public IManager {
public:
    enum EState : int32_t { Stopped = 1, Stopping = 2, Starting = 4, Running = 8 };

    /// `time` reads the due times of runs, their start and end and the age of finished ones.
    Manager(std::shared_ptr<Vorn::Async::Threads::Manager> threads, std::shared_ptr<Vorn::Log::ILog> log,
            std::shared_ptr<Vorn::Events::IManager> events,
            std::shared_ptr<Vorn::TimeSource> time = Vorn::TimeSource::real());
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void start();
    void stopAsync();
    void stop();
    EState state() const;
    bool stopped() const { return state() == Stopped; }
    /// The pool thread the engine's loop runs on while it runs; an empty id otherwise.
    std::thread::id loopThread() const;

    /// The most workers one queue may have: each running run holds a pool thread.
    static constexpr int MaxQueueWorkers = 10000;

    /// Throws "Task queue worker limit is invalid" for a limit outside 1..MaxQueueWorkers (a
    /// queue that could never start a run, or one that would exhaust the machine's threads), and
    /// "Tasks are not running" once a stop was asked for.
    void addQueue(const std::string& name, int maxWorkers) override;
    std::shared_ptr<Queue> addQueueAndReturn(const std::string& name, int maxWorkers);
    std::shared_ptr<Queue> queue(const std::string& name, bool throwIfMissing);
    bool queueExists(const std::string& name) override;
    std::vector<std::shared_ptr<Queue>> queues();
    void removeQueue(const std::string& name) override;
    void removeQueueAsync(const std::string& name);

    TaskAddResult addTask(std::shared_ptr<Task> task, const std::string& queue) override;
    bool cancelTaskAsync(int taskId) override;
    void cancelTask(int taskId) override;

    TaskRunInfo getTaskRunInfo(int taskId);
    std::string tasksJson();
    std::string tasksByTagJson(int tag, int stateMask);
    /// The task names of each queue's runs that have not ended (running, then waiting), in the order
    /// of tasksJson(), queues without any left out; each name cut to at most `maxNameBytes` (and
    /// "..." where cut). What a stop that waits tells: costs what the names cut so cost, whatever the
    /// list holds besides (a caller's megabytes of names among the finished runs).
    std::vector<std::pair<std::string, std::vector<std::string>>> unfinishedRunNames(std::size_t maxNameBytes);

    /// How long finished runs stay for the views, and how often the housekeeping looks; takes
    /// effect at the next start. The defaults are 30 s and 5 s.
    void setFinishedRunRetention(std::chrono::milliseconds retention, std::chrono::milliseconds period);

private:
    friend class Queue;
    friend class RunContextImpl;

    /// Holds the engine mutex; on release delivers what was deferred while it was held. An
    /// exception of a delivered call (an event handler that throws what the event manager lets
    /// through) reaches the caller when the lock goes out of scope, not while it unwinds.
    class VORN_SCOPED_CAPABILITY EngineLock {
    public:
        explicit EngineLock(Manager& manager) VORN_ACQUIRE(manager.m_mutex)
            : m_manager(manager), m_lock((lockBriefly(manager.m_mutex), manager.m_mutex), std::adopt_lock),
              m_uncaught(std::uncaught_exceptions())
        {
        }
        ~EngineLock() noexcept(false) VORN_RELEASE()
        {
            unlock();
            if (m_error && std::uncaught_exceptions() == m_uncaught)
                std::rethrow_exception(m_error);
        }
        EngineLock(const EngineLock&) = delete;
        EngineLock& operator=(const EngineLock&) = delete;

        void lock() VORN_ACQUIRE() VORN_NO_THREAD_SAFETY_ANALYSIS
        {
            lockBriefly(m_manager.m_mutex);
            m_lock = std::unique_lock<std::mutex>(m_manager.m_mutex, std::adopt_lock);
        }
        /// Releases the mutex and makes the deferred calls; never throws (see the destructor).
        /// (It reads the deferred list while the engine mutex is still held, which the analysis
        /// sees as this guard's, not as the mutex's.)
        void unlock() VORN_RELEASE() VORN_NO_THREAD_SAFETY_ANALYSIS;
        std::unique_lock<std::mutex>& raw() { return m_lock; }

    private:
        Manager& m_manager;
        std::unique_lock<std::mutex> m_lock;
        int m_uncaught;
        std::exception_ptr m_error;
    };

    /// Locks `mutex`, trying a little before it sleeps on it (the engine mutex's critical sections
    /// are short).
    static void lockBriefly(Vorn::Mutex& mutex) VORN_ACQUIRE(mutex);
    void runEngine();
    /// Hands an ended run to the engine thread; ends that come in together are processed in one
    /// turn of the engine loop.
    void postFinished(std::shared_ptr<Queue> queue, TaskRun* run, bool success);
    void processFinished();
    void removeFinishedTaskRuns();
    /// Queues a call to make once the engine mutex is released (caller holds it).
    void defer(Vorn::UniqueFunction<void()>&& fn) VORN_REQUIRES(m_mutex) { m_deferred.push_back(std::move(fn)); }
    /// Queues a call that the calling thread itself makes once it has released the engine mutex
    /// (caller holds it): the finished callbacks of runs it cancelled, which may block on the
    /// engine and so must never run on the engine thread for a user thread's cancel.
    void deferToThisThread(Vorn::UniqueFunction<void()>&& fn);
    /// Hands a run to the pool once this thread releases the engine mutex, before the deferred
    /// calls; such starts keep their order. Must not throw.
    void startAfterUnlock(Vorn::UniqueFunction<void()>&& start);
    /// For a thread counted in m_pendingDeliveries when it released the mutex: takes the deferred
    /// calls into `batch` and sets m_delivering, unless another thread delivers or the list is
    /// empty (false). Called without the mutex.
    bool takeOverDeferred(std::vector<Vorn::UniqueFunction<void()>>& batch);
    /// Makes this thread the one delivering, with the deferred calls moved into the empty `batch`.
    void startDelivering(std::vector<Vorn::UniqueFunction<void()>>& batch) VORN_REQUIRES(m_mutex);
    /// Makes the deferred calls in order, one thread at a time: `batch`, taken from the list
    /// under the mutex with m_delivering set, then whatever was deferred meanwhile from another
    /// thread (or from inside a call). Called without the mutex; clears m_delivering when the
    /// list is empty. Returns the first exception of a call.
    /// `mayHandOn`: past what it found, the rest goes on on a thread of the pool (handOnDeliveries()),
    /// so the calling thread is not held while calls keep coming.
    std::exception_ptr deliverDeferred(std::vector<Vorn::UniqueFunction<void()>>& batch, bool mayHandOn = true);
    /// Goes on delivering `batch` and what follows on a thread of the pool, still the one thread delivering
    /// (m_delivering stays set); false, `batch` left as it was, where the pool takes no work.
    bool handOnDeliveries(std::vector<Vorn::UniqueFunction<void()>>& batch);
    /// Waits until no thread delivers deferred calls any more; `lock` holds m_mutex.
    void waitForDeliveries(std::unique_lock<std::mutex>& lock) VORN_REQUIRES(m_mutex);
    void setState(EState state);
    /// Whether this is the engine's thread, which processes the ends of runs and so may wait for none.
    bool onEngineThread() const VORN_REQUIRES(m_mutex) { return m_loop && m_loopThread == std::this_thread::get_id(); }
    /// Whether waiting for the task's current run here would wait for this very thread.
    bool waitWouldBlockItself(int taskId) const;
    /// What a view writes of one run, taken under the engine mutex (see TaskJson.cpp).
    struct RunView;
    RunView viewOf(const std::shared_ptr<TaskRun>& run) const VORN_REQUIRES(m_mutex);
    void addToIndexes(const std::shared_ptr<Task>& task) VORN_REQUIRES(m_mutex);
    void eraseFromIndexes(const std::shared_ptr<Task>& task) VORN_REQUIRES(m_mutex);

    EState m_state = Stopped;
    mutable Vorn::Mutex m_mutex;
    std::map<std::string, std::shared_ptr<Queue>> m_queues VORN_GUARDED_BY(m_mutex);
    const std::shared_ptr<Vorn::TimeSource> m_time;
    std::unique_ptr<Vorn::Async::EventLoop::EventLoop> m_loop;
    std::thread::id m_loopThread; // the pool thread running m_loop
    int32_t m_nextId VORN_GUARDED_BY(m_mutex) = 1;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    // By tag, then by id: a task leaves it in logarithmic time, however many share its tag.
    std::unordered_map<int32_t, std::map<int32_t, std::shared_ptr<Task>>> m_tasksByTag VORN_GUARDED_BY(m_mutex);
    std::unordered_map<int32_t, std::shared_ptr<Task>> m_tasksById VORN_GUARDED_BY(m_mutex);
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::shared_ptr<Vorn::Events::IManager> m_events;

    Vorn::Async::SyncEvent m_stateChanged{true};
    std::vector<Vorn::UniqueFunction<void()>> m_deferred VORN_GUARDED_BY(m_mutex);
    bool m_delivering VORN_GUARDED_BY(m_mutex) = false; // a thread delivers the deferred calls
    std::thread::id m_deliveringThread VORN_GUARDED_BY(m_mutex);
    // threads that released the mutex with calls deferred and will take them up after their starts
    int m_pendingDeliveries VORN_GUARDED_BY(m_mutex) = 0;
    bool m_stopRequested VORN_GUARDED_BY(m_mutex) =
        false; // refuses new queues from the first stop request to the next start
    struct FinishedRun {
        std::shared_ptr<Queue> queue;
        TaskRun* run; // still among the queue's running runs, which hold it
        bool success;
    };
    /// Guards the hand-over of ended runs, so that pool threads whose runs end never queue on the
    /// engine mutex. Taken after the engine mutex where both are held, never before it.
    Vorn::Mutex m_finishMutex;
    // ended runs not yet processed on the engine thread
    std::vector<FinishedRun> m_finished VORN_GUARDED_BY(m_finishMutex);
    std::atomic<size_t> m_finishedCount{0}; // m_finished's size, for a look without the mutex
    // processFinished is posted to the engine loop or running there
    bool m_finishPosted VORN_GUARDED_BY(m_finishMutex) = false;
    Vorn::Async::EventLoop::EventLoop* m_finishLoop VORN_GUARDED_BY(m_finishMutex) = nullptr; // m_loop
    /// How long the engine thread spins for more ended runs before it sleeps: not at all with
    /// two processors or fewer, where it would only keep the pool threads that end them waiting.
    int m_finishWaitPauses;
    /// Where it may not spin, the engine thread waits for more ended runs yielding instead.
    Vorn::Async::Threads::BriefWait m_finishWait;
    std::chrono::steady_clock::time_point
        m_finishIdleSince; // when processFinished last ended (engine thread), real time
    std::chrono::milliseconds m_retention VORN_GUARDED_BY(m_mutex){30000};
    std::chrono::milliseconds m_housekeepingPeriod VORN_GUARDED_BY(m_mutex){5000};
};

} // namespace Vorn::Tasks
