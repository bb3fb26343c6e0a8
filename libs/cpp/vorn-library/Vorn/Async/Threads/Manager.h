#pragma once

#include <Vorn/Export.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::Threads {

class Thread;

struct Options {
    /// How long a thread without work waits before it ends.
    std::chrono::milliseconds idleTimeout{300000};
};

struct Metrics {
    int64_t activeThreads = 0;
    int64_t busyThreads = 0;
    int64_t idleThreads = 0;
    int64_t createdThreads = 0;
    int64_t requests = 0;
};

/// The process-wide pool of threads: start() hands a work item to an idle thread or creates one
/// (no upper bound); idle threads end after the idle timeout. Thread-safe; stop() must not be
/// called from a work item.
class VORN_API Manager {
public:
    Manager(std::shared_ptr<Vorn::Log::ILog> log, const Options& options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void start(const std::function<void()>& work, const std::string& workName);
    /// Waits for every busy thread's work, then ends, joins and deletes all threads. Idempotent.
    void stop();
    Metrics metrics() const;

    // Called by the pool's own threads only.
    void onThreadWorkFinished(std::thread::id id);
    void onThreadBeingDestroyed(std::thread::id id);

private:
    void removeDestroyedThreads();
    Thread* popIdleThread();

    int32_t m_state;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::chrono::milliseconds m_idleTimeout;
    mutable std::mutex m_mutex;
    std::unordered_map<std::thread::id, std::unique_ptr<Thread>> m_threads;
    std::unordered_set<std::thread::id> m_idleThreads;
    /// The idle threads in the order they became idle; the newest is taken first, since it is the
    /// one most likely still awake. Ids that left m_idleThreads are skipped when met.
    std::vector<std::thread::id> m_idleOrder;
    std::unordered_set<std::thread::id> m_busyThreads;
    std::vector<std::thread::id> m_destroyedThreads;
    int64_t m_createdThreads = 0;
    int64_t m_requests = 0;
};

} // namespace Vorn::Async::Threads
