#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <Vorn/Async/Threads/BriefWait.h>
#include <Vorn/Async/Threads/Thread.h>
#include <Vorn/Export.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/TimeSource.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::Threads {

struct Options {
    /// How long a thread without work waits before it ends.
    std::chrono::milliseconds idleTimeout{300000};
    /// The clock of the stop's limit on busy work.
    std::shared_ptr<Vorn::TimeSource> time = Vorn::TimeSource::real();
    /// Whom the pool's threads serve wherever an item's own CallerScope does not say (each thread
    /// starts by System::LibraryThread): nobody in particular unless the owner says otherwise.
    Vorn::Platform::Caller serves = Vorn::Platform::Caller::unknown();
};

struct Metrics {
    int64_t activeThreads = 0;
    int64_t busyThreads = 0;
    int64_t idleThreads = 0;
    int64_t createdThreads = 0;
    int64_t requests = 0;
};

/// The process-wide pool of threads: start() hands a work item to an idle thread or creates one
/// (no upper bound), so an item never waits behind another running item; idle threads end after
/// the idle timeout. Thread-safe; stop() must not be called from a work item.
///
/// Items go through a pending list that never holds more items than there are threads on their
/// way to take one: threads woken from idle for them, and threads whose item has just ended,
/// which take the next pending item without sleeping.
class VORN_API Manager {
public:
    Manager(std::shared_ptr<Vorn::Log::ILog> log, const Options& options);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void start(const std::function<void()>& work, const std::string& workName);
    void start(std::function<void()>&& work, const std::string& workName);
    /// Waits for every busy thread's work, then ends, joins and deletes all threads. Idempotent.
    void stop();
    /// As stop(), but waits for the busy threads' work only up to `busyLimit`. When work still
    /// runs then, an Error tells how much and false is returned: the pool stays stopping (taking
    /// no work) with those threads running. It must outlive them: a later stop() finishes the
    /// job once they ended; until then the pool must not be destroyed.
    bool stop(std::chrono::milliseconds busyLimit);
    /// Marks the items the threads `ids` run now as given up by an earlier wait of the caller's
    /// stop: stop() does not wait for them again, and leaves their threads running when they are
    /// all that is left. Each mark ends with its item; idle or unknown threads are ignored.
    void giveUp(const std::vector<std::thread::id>& ids);
    /// True while thread `id` runs an item given up.
    bool givenUp(std::thread::id id) const;
    Metrics metrics() const;
    /// The processors this process may run on (its affinity mask), at least 1.
    static int usableProcessors();

private:
    friend class Thread;

    enum class Wakeup { Work, Idle, QuitOnTimeout, QuitOnRequest };

    void post(std::function<void()>&& work, const std::string& workName);
    /// The name as one shared string (mutex held): a copy per item would cost an allocation on
    /// the posting thread and a release on the pool thread for every item.
    std::shared_ptr<const std::string> sharedName(const std::string& name);
    /// A thread whose item has ended: true with the next pending item, else it is listed idle.
    bool takeNextWork(Thread& thread, WorkItem& item);
    /// An idle thread whose wait ended: work for it, back to waiting, or the end of the thread.
    Wakeup onThreadWoken(Thread& thread, bool timedOut, WorkItem& item);
    bool stopUntil(std::chrono::steady_clock::time_point busyDeadline);
    void removeDestroyedThreads();
    void pushPending(WorkItem&& item);
    void popPending(WorkItem& item);

    int32_t m_state;
    bool m_stopGaveUp = false; // a bounded stop left busy threads behind

    std::shared_ptr<Vorn::Log::ILog> m_log;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    const Vorn::Platform::Caller m_serves; // see Options::serves
    std::chrono::milliseconds m_idleTimeout;
    /// How many threads may spin for the next item at once: the processors beyond two, one for
    /// the thread that posts and one for the item's own work. On a two-processor machine a
    /// spinning thread shares its processor with the poster it waits for, and only delays it.
    int m_spinLimit;
    std::atomic<int> m_spinners{0};
    /// Threads waiting, yielding, for the next item where they may not spin; at most one per
    /// processor, so that their turns never hold up the threads that have work.
    int m_waiterLimit;
    std::atomic<int> m_waiters{0};
    BriefWait m_briefWait;
    mutable std::mutex m_mutex;
    /// Wakes stop() when a thread went idle or ended while the pool stops.
    std::condition_variable m_stopProgress;
    std::unordered_map<std::thread::id, std::unique_ptr<Thread>> m_threads;
    /// The idle threads in the order they became idle; the newest is taken first, since it is the
    /// one most likely still warm.
    std::vector<Thread*> m_idleThreads;
    std::deque<WorkItem> m_pending;
    std::vector<std::shared_ptr<const std::string>> m_names; // see sharedName
    std::atomic<int64_t> m_pendingCount{0};                  // m_pending's size, for a look without the mutex
    /// Threads whose item has ended and that have not yet looked at the pending list. Raised
    /// without the mutex, lowered under it, so a count seen under the mutex is a promise.
    std::atomic<int64_t> m_finishing{0};
    std::atomic<int> m_wakesInFlight{0}; // posters waking a claimed thread after releasing the mutex
    int64_t m_claimedThreads = 0;        // woken for a pending item and not yet back
    int64_t m_busyThreads = 0;           // running, finishing or claimed
    std::vector<std::thread::id> m_destroyedThreads;
    std::unordered_set<std::thread::id> m_givenUp; // busy threads whose item the stop gave up on
    int64_t m_createdThreads = 0;
    int64_t m_requests = 0;
};

} // namespace Vorn::Async::Threads
