#pragma once

#include <Vorn/Async/ProcessPool/Options.h>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/TimeSource.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Vorn::Async {
class CallAbandonment;
}

namespace Vorn::Async::ProcessPool {

class ProcessWorker;

struct WorkerMetrics {
    int64_t workers = 0;
    int64_t workersCreated = 0;
    int64_t workersDestroyed = 0;
    /// Callers in the backlog: none was idle and no slot free when they asked.
    int64_t waiting = 0;
};

/// Long-lived child processes of one program, fed one request line at a time; the reply is what a
/// worker prints up to the byte 0x04. Workers start on demand up to maxWorkers, are reused (the one
/// idle longest first) up to maxRequests, replaced when used up or dead, and stopped with the stop
/// command. request() may be called from any thread and blocks until the reply. While the pool runs,
/// a watch thread reaps idle workers that exit at once and passes on what they print; a worker that
/// sent anything outside a request is ended before its next hand-out. Lock order: the pool's mutex,
/// then a worker's. A worker is started outside the pool's mutex: its slot is reserved under it
/// (counted busy) and the worker is listed once it runs, so no caller waits for another's spawn.
class VORN_API ProcessPool {
public:
    enum class State : int32_t { Running = 0, Stopping = 1, Stopped = 2 };
    /// What a request carries for whoever asks whom a worker serves (servedBy): opaque to the pool.
    /// A request without one (the pool's own, or a caller's that named nobody) serves nobody in
    /// particular.
    using RequestTag = std::any;

    /// `time` (the system's clocks when none) paces the stop and the sweep for dead workers.
    explicit ProcessPool(std::shared_ptr<TimeSource> time = nullptr);
    /// stop(0).
    virtual ~ProcessPool();
    ProcessPool(const ProcessPool&) = delete;
    ProcessPool& operator=(const ProcessPool&) = delete;

    virtual void start(const Options& options);
    /// With an `abandonment`, its caller may give up on the call: one still waiting for a worker
    /// then fails at once with WithdrawnException and is not run; one under way has the grace
    /// given more (within the response timeout), then its worker is ended as after that timeout
    /// and the call fails with AbandonedException. `tag` goes with the request while a worker serves
    /// it (servedBy); the pool never fills it in from the calling thread.
    virtual std::string request(const std::string& text, const std::shared_ptr<CallAbandonment>& abandonment = nullptr,
                                RequestTag tag = {});
    /// As request(text, abandonment), waiting for the reply `responseTimeout` (when given) instead
    /// of the options' response timeout.
    std::string request(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout,
                        const std::shared_ptr<CallAbandonment>& abandonment = nullptr);
    /// The stop has begun: nothing more starts from the backlog. Each call waiting there for a worker,
    /// and each later one that would have to wait, fails with NotRunException; a call that finds a
    /// worker idle or a slot free still runs (the services' own stop calls, say).
    virtual void beginStop();
    /// Begins the stop, asks every worker to stop, waits for busy ones up to the timeout (whole
    /// seconds), then kills them: their calls fail with CutAtStopException.
    virtual void stop(std::chrono::seconds timeout);
    /// Every worker is replaced after its current request.
    virtual void recycle();
    /// {"workers":[{"processId":..,"state":..,"requestCount":..},...]}
    virtual std::string metricsJson();
    State state() const;
    WorkerMetrics workerMetrics() const;
    /// What one of the pool's running workers is doing: whether it serves a request, and that
    /// request's tag (empty for one without a tag).
    struct Served {
        bool serving = false;
        RequestTag tag;
    };
    /// For one of the pool's running workers, what it serves; nothing for any other process. Whoever
    /// the workers call back tells by it whom a worker's call is for.
    std::optional<Served> servedBy(pid_t pid) const;
    /// Whether one of the pool's workers serves a request now: only then may one call for anyone.
    bool serving() const;
    /// Marks the calling thread, while it lasts, as making a call for one of a pool's workers (a
    /// worker calling back and waiting for the answer): a request made on it that finds no worker
    /// idle and no slot free fails at once with BusyException instead of waiting in the backlog, as
    /// the workers the backlog waits for may all be waiting on calls such as this one. Nests.
    class VORN_API WorkerCallScope {
    public:
        WorkerCallScope();
        ~WorkerCallScope();
        WorkerCallScope(const WorkerCallScope&) = delete;
        WorkerCallScope& operator=(const WorkerCallScope&) = delete;
        /// Whether the calling thread makes a call for a worker now.
        static bool active();
    };

    /// Sets one environment variable of the workers started from now on.
    void setEnvironment(const std::string& name, const std::string& value);
    /// The process ids of the workers the pool lists now (a worker that ended may still be listed a
    /// moment); none while it has none, before its start and after its stop.
    std::vector<pid_t> workerProcesses() const;

private:
    std::string requestWith(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout,
                            const std::shared_ptr<CallAbandonment>& abandonment, RequestTag tag);
    /// Takes m_mutex, spinning a moment before it sleeps.
    void lockPool() VORN_ACQUIRE(m_mutex);
    /// Who a worker started in a reserved slot goes to.
    enum class Slot { ForCaller, ForIdleQueue };

    /// The next worker for a caller, counted busy; none when a slot was reserved for a worker the
    /// caller starts (startWorker). The caller checks a worker it got is still usable.
    std::shared_ptr<ProcessWorker> popIdleWorker(Vorn::MutexLock& lock, const CallAbandonment* abandonment)
        VORN_REQUIRES(m_mutex);
    /// Puts back a worker the caller has updated; when it needs a replacement, keeps its slot
    /// reserved and answers the options to start that replacement with (outside the lock).
    std::shared_ptr<const Options> enqueueIdleWorker(std::shared_ptr<ProcessWorker> worker) VORN_REQUIRES(m_mutex);
    /// enqueueIdleWorker, and the replacement it asked for started outside the lock.
    void returnWorker(std::shared_ptr<ProcessWorker> worker);
    /// Starts a worker in a slot reserved under the lock, without holding it, and lists it; throws
    /// when the start fails or the pool stopped meanwhile, the slot freed either way.
    std::shared_ptr<ProcessWorker> startWorker(std::shared_ptr<const Options> options, Slot slot);
    /// A reserved or busy slot is free again.
    void releaseSlot() VORN_REQUIRES(m_mutex);
    /// Drops dead workers from the list; unless `always`, at most once per short period. It never
    /// waits: a worker that must be given a moment to exit goes to the watch thread, which waits
    /// for it outside the lock.
    void heartbeat(bool always = false) VORN_REQUIRES(m_mutex);
    /// The watch thread: waits on the idle workers' descriptors and the wake-up.
    void watchIdleWorkers();
    void wakeWatch();
    /// Gives the lines a worker printed before update() ended it to the output handler, and an
    /// unasked end to its handler.
    void passOnOutput(ProcessWorker& worker);
    /// Hands (pid, how it ended) pairs to the unasked-exit handler; called outside the pool lock.
    void reportUnaskedExits(const std::vector<std::pair<pid_t, std::string>>& exits);

    mutable Vorn::Mutex m_mutex;
    std::vector<std::shared_ptr<ProcessWorker>> m_workers VORN_GUARDED_BY(m_mutex);
    /// Unasked ends the heartbeat found, for the watch thread to report.
    std::vector<std::pair<pid_t, std::string>> m_unaskedExits VORN_GUARDED_BY(m_mutex);
    std::deque<std::shared_ptr<ProcessWorker>> m_idleWorkers VORN_GUARDED_BY(m_mutex);
    /// The tag of the request each busy worker serves, by the worker's process id.
    std::map<pid_t, RequestTag> m_serving VORN_GUARDED_BY(m_mutex);
    /// Idle workers the heartbeat found with their channel closed while they run, for the watch
    /// thread to update (which waits a moment for their exit).
    std::vector<std::shared_ptr<ProcessWorker>> m_lingering VORN_GUARDED_BY(m_mutex);
    /// Set by beginStop() (and stop()) until the next start: the backlog is refused.
    bool m_stopBegun VORN_GUARDED_BY(m_mutex) = false;
    uint64_t m_busy VORN_GUARDED_BY(m_mutex) = 0;
    int64_t m_waiting VORN_GUARDED_BY(m_mutex) = 0;
    int64_t m_workersCreated VORN_GUARDED_BY(m_mutex) = 0;
    int64_t m_workersDestroyed VORN_GUARDED_BY(m_mutex) = 0;
    State m_state VORN_GUARDED_BY(m_mutex) = State::Stopped;
    /// Replaced, never changed, once workers read it: each worker shares the one it started with.
    std::shared_ptr<const Options> m_options VORN_GUARDED_BY(m_mutex) = std::make_shared<const Options>();
    const std::shared_ptr<TimeSource> m_time;
    SyncEvent m_idleAvailable VORN_GUARDED_BY(m_mutex){false};
    std::chrono::steady_clock::time_point m_lastHeartbeat VORN_GUARDED_BY(m_mutex);
    int m_watchWake = -1; // an eventfd: a worker was started, or the pool stopped
    std::thread m_watchThread;
};

} // namespace Vorn::Async::ProcessPool
