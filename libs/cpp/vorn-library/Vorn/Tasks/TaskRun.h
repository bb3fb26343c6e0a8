#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <Vorn/Export.h>
#include <Vorn/Json/Field.h>

namespace Vorn::Tasks {

class Task;

/// One planned execution of a task.
class VORN_API TaskRun {
public:
    /// Bits, so that a set of states can be passed as a mask.
    enum State : int32_t {
        Waiting = 1,
        Running = 2,
        Canceling = 4,
        Succeeded = 8,
        Failed = 16,
    };

    TaskRun(std::shared_ptr<Task> task, std::chrono::system_clock::time_point runAt,
            std::chrono::steady_clock::time_point due);

    /// For an ended run, finished minus started; otherwise 0.
    std::chrono::milliseconds duration() const;
    std::string toJson() const;

    std::shared_ptr<Task> m_task;
    State m_state = Waiting;
    std::chrono::system_clock::time_point m_runAt;    // due time, for the views
    std::chrono::system_clock::time_point m_started;  // epoch until set
    std::chrono::system_clock::time_point m_finished; // epoch until set
    /// The due time on the steady clock: what the queue orders and starts by, so that a change of
    /// the wall clock neither stalls nor bunches runs.
    std::chrono::steady_clock::time_point m_due;
    /// The pool thread running it, once it began (or its finished callback, where that runs off the
    /// engine's thread); written without the engine's mutex.
    class RunningThread {
    public:
        RunningThread() = default;
        // A copy of a run is a snapshot (for the run-state events): it takes the value.
        RunningThread(const RunningThread& other) : m_id(other.load()) {}
        RunningThread& operator=(const RunningThread& other)
        {
            m_id.store(other.load(), std::memory_order_relaxed);
            return *this;
        }
        void store(std::thread::id id) { m_id.store(id, std::memory_order_relaxed); }
        std::thread::id load() const { return m_id.load(std::memory_order_relaxed); }

    private:
        std::atomic<std::thread::id> m_id{};
    };
    RunningThread m_thread;
};

/// The answer to adding a task.
struct VORN_API TaskAddResult {
    TaskAddResult() = default;
    TaskAddResult(int id, bool existing) : id(id), existingTask(existing) {}
    std::string toJson() const;

    int32_t id = 0;
    bool existingTask = false;

    /// Every member with its key, in the order toJson writes them (see Json::Field).
    static constexpr auto fields()
    {
        return std::tuple{Json::field("id", &TaskAddResult::id),
                          Json::field("existingTask", &TaskAddResult::existingTask)};
    }
};

/// The answer to a state query; {-1, 0} for a task that is not known.
struct TaskRunInfo {
    int32_t taskID = -1;
    int32_t state = 0;
};

} // namespace Vorn::Tasks
