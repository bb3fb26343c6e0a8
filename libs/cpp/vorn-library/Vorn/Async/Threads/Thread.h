#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::Threads {

class Manager;

/// A work item and the name it was posted with (shared: items of one place share their name).
struct WorkItem {
    std::function<void()> work;
    std::shared_ptr<const std::string> name;
};

/// One thread of the pool: runs the work items its manager hands it, one at a time, takes the
/// next pending one without sleeping, and ends after the idle timeout or on a quit request.
class VORN_API Thread {
public:
    /// Starts with its first work item, so that a short idle timeout cannot end the new thread
    /// before it has run the work it was created for.
    Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout,
           WorkItem first);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    std::thread::id id() const { return m_id; }
    void join();

    /// Wakes the thread from its idle wait; the manager decides what it does then.
    void wake();
    /// Asks an idle thread to end.
    void stopAsync();

private:
    friend class Manager;

    void threadStartRoutine();
    const char* workName() const;
    void eventLoop();

    Manager* m_manager;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::chrono::milliseconds m_idleTimeout;
    std::thread m_thread;
    std::thread::id m_id;
    std::string m_idText;
    WorkItem m_item;                               // the running item (this thread only)
    std::shared_ptr<const std::string> m_workName; // the latest item's, for crash lines (this thread only)

    std::mutex m_mutex; // guards m_event and m_quitRequested
    SyncEvent m_event;
    bool m_quitRequested = false;

    // Guarded by the manager's mutex.
    bool m_idle = false;    // listed as idle, waiting for work
    bool m_claimed = false; // taken off the idle list for a pending item, not yet back at the manager
    std::chrono::steady_clock::time_point m_idleSince; // when it last went idle
};

} // namespace Vorn::Async::Threads
