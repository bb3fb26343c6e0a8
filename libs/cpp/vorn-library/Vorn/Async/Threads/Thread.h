#pragma once

#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::Threads {

class Manager;

/// One thread of the pool: runs the work items its manager hands it, one at a time, and ends
/// after the idle timeout or on a quit request.
class VORN_API Thread {
public:
    enum State : int32_t { Idle = 0, WorkAssigned = 1, Quitting = 2, Ended = 3 };

    Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout);
    /// Starts with its first work item already assigned, so that a short idle timeout cannot end
    /// the new thread before it is given the work it was created for.
    Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout,
           const std::function<void()>& work, const std::string& workName);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    std::thread::id id() const { return m_id; }
    void join();

    /// False when the thread has begun to quit: the caller takes another one.
    bool executeAsync(const std::function<void()>& work, const std::string& workName);
    void stopAsync();

private:
    void threadStartRoutine();
    void eventLoop();

    Manager* m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::chrono::milliseconds m_idleTimeout;
    int32_t m_state = Idle;
    std::thread m_thread;
    std::thread::id m_id;
    std::string m_idText;
    SyncEvent m_event;
    bool m_quitRequested = false;
    std::function<void()> m_work;
    std::string m_workName;
    std::mutex m_mutex;
};

} // namespace Vorn::Async::Threads
