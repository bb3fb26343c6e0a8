#pragma once

#include <Vorn/Async/ProcessPool/Options.h>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vorn::Async::ProcessPool {

class ProcessWorker;

struct WorkerMetrics {
    int64_t workers = 0;
    int64_t workersCreated = 0;
    int64_t workersDestroyed = 0;
};

/// Long-lived child processes of one program, fed one request line at a time; the reply is what a
/// worker prints up to the byte 0x04. Workers start on demand up to maxWorkers, are reused (the one
/// idle longest first) up to maxRequests, replaced when used up or dead, and stopped with the stop
/// command. request() may be called from any thread and blocks until the reply. While the pool runs,
/// a watch thread reaps idle workers that exit at once and passes on what they print; a worker that
/// sent anything outside a request is ended before its next hand-out. Lock order: the pool's mutex,
/// then a worker's.
class VORN_API ProcessPool {
public:
    enum class State : int32_t { Running = 0, Stopping = 1, Stopped = 2 };

    ProcessPool();
    /// stop(0).
    virtual ~ProcessPool();
    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;

    virtual void start(const Options& options);
    virtual std::string request(const std::string& text);
    /// Asks every worker to stop, waits for busy ones up to the timeout (whole seconds), then kills.
    virtual void stop(std::chrono::seconds timeout);
    /// Every worker is replaced after its current request.
    virtual void recycle();
    /// {"workers":[{"processId":..,"state":..,"requestCount":..},...]}
    virtual std::string metricsJson();
    State state() const;
    WorkerMetrics workerMetrics() const;
    /// Sets one environment variable of the workers started from now on.
    void setEnvironment(const std::string& name, const std::string& value);

private:
    std::unique_lock<std::mutex> lockPool();
    std::shared_ptr<ProcessWorker> popIdleWorker(std::unique_lock<std::mutex>& lock);
    void enqueueIdleWorker(std::shared_ptr<ProcessWorker> worker);
    std::shared_ptr<ProcessWorker> createWorker();
    /// Drops dead workers from the list; unless `always`, at most once per short period.
    void heartbeat(bool always = false);
    /// The watch thread: waits on the idle workers' descriptors and the wake-up.
    void watchIdleWorkers();
    void wakeWatch();
    /// Gives the lines a worker printed before update() ended it to the output handler, and an
    /// unasked end to its handler.
    void passOnOutput(ProcessWorker& worker);
    /// Hands (pid, how it ended) pairs to the unasked-exit handler; called outside the pool lock.
    void reportUnaskedExits(const std::vector<std::pair<pid_t, std::string>>& exits);

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ProcessWorker>> m_workers;
    /// Unasked ends the heartbeat found under the lock, for the watch thread to report.
    std::vector<std::pair<pid_t, std::string>> m_unaskedExits;
    std::deque<std::shared_ptr<ProcessWorker>> m_idleWorkers;
    uint64_t m_busy = 0;
    int64_t m_workersCreated = 0;
    int64_t m_workersDestroyed = 0;
    State m_state = State::Stopped;
    Options m_options;
    SyncEvent m_idleAvailable{false};
    std::chrono::steady_clock::time_point m_lastHeartbeat;
    int m_watchWake = -1; // an eventfd: a worker was started, or the pool stopped
    std::thread m_watchThread;
};

} // namespace Vorn::Async::ProcessPool
