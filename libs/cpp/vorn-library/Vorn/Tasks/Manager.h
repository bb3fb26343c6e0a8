#pragma once

#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/UniqueFunction.h>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
/// engine loop on a pool thread (timers, finish processing, housekeeping). One plain mutex guards
/// the engine, its queues, tasks and runs. Run-state events and the finished callbacks of
/// cancelled waiting runs are delivered after that mutex is released, so they may call back in.
/// Thread-safe; the blocking calls (stop, cancelTask, removeQueue) must not run on the engine thread.
class VORN_API Manager : public IManager {
public:
    enum EState : int32_t { Stopped = 1, Stopping = 2, Starting = 4, Running = 8 };

    Manager(std::shared_ptr<Vorn::Async::Threads::Manager> threads, std::shared_ptr<Vorn::Log::ILog> log,
            std::shared_ptr<Vorn::Events::IManager> events);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void start();
    void stopAsync();
    void stop();
    EState state() const;
    bool stopped() const { return state() == Stopped; }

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

    /// How long finished runs stay for the views, and how often the housekeeping looks; takes
    /// effect at the next start. The defaults are 30 s and 5 s.
    void setFinishedRunRetention(std::chrono::milliseconds retention, std::chrono::milliseconds period);

private:
    friend class Queue;
    friend class RunContextImpl;

    /// Holds the engine mutex; on release delivers what was deferred while it was held.
    class EngineLock {
    public:
        explicit EngineLock(Manager& manager) : m_manager(manager), m_lock(manager.m_mutex) {}
        ~EngineLock() { unlock(); }
        EngineLock(const EngineLock&) = delete;
        EngineLock& operator=(const EngineLock&) = delete;

        void lock() { m_lock.lock(); }
        void unlock()
        {
            if (!m_lock.owns_lock())
                return;
            const bool pending = !m_manager.m_deferred.empty();
            m_lock.unlock();
            if (pending)
                m_manager.deliverDeferred();
        }
        std::unique_lock<std::mutex>& raw() { return m_lock; }

    private:
        Manager& m_manager;
        std::unique_lock<std::mutex> m_lock;
    };

    void runEngine();
    void removeFinishedTaskRuns();
    /// Queues a call to make once the engine mutex is released (caller holds it).
    void defer(Vorn::UniqueFunction<void()>&& fn) { m_deferred.push_back(std::move(fn)); }
    /// Makes the deferred calls in order, one thread at a time; a call made meanwhile from
    /// another thread (or from inside a call) is made by the thread already delivering.
    void deliverDeferred();
    void setState(EState state);
    void eraseFromIndexes(const std::shared_ptr<Task>& task);

    EState m_state = Stopped;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Queue>> m_queues;
    std::unique_ptr<Vorn::Async::EventLoop::EventLoop> m_loop;
    int32_t m_nextId = 1;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::unordered_multimap<int32_t, std::shared_ptr<Task>> m_tasksByTag;
    std::unordered_map<int32_t, std::shared_ptr<Task>> m_tasksById;
    std::shared_ptr<Vorn::Async::Threads::Manager> m_threads;
    std::shared_ptr<Vorn::Events::IManager> m_events;

    Vorn::Async::SyncEvent m_stateChanged{true};
    std::vector<Vorn::UniqueFunction<void()>> m_deferred;
    bool m_delivering = false;
    std::chrono::milliseconds m_retention{30000};
    std::chrono::milliseconds m_housekeepingPeriod{5000};
};

} // namespace Vorn::Tasks
