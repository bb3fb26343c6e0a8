#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Async/ProcessPool/ProcessWorker.h>

#include <Vorn/Async/SpinPause.h>
#include <Vorn/Format.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/Spawner.h>

#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Vorn::Async::ProcessPool {

namespace {

constexpr std::chrono::milliseconds kStopPollPeriod{100};
constexpr std::chrono::milliseconds kHeartbeatPeriod{100};
constexpr int kLockSpins = 200;
/// How long the watch of idle workers sleeps while a busy one's output is not in its set, in ms.
constexpr int kUnwatchedLookAgain = 1000;

/// How many WorkerCallScopes the thread is in.
thread_local int t_workerCalls = 0;

/// A write to a worker that has just died must fail with EPIPE, not end the host.
void ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool executableExists(const std::string& path)
{
    if (path.find('/') == std::string::npos) {
        return !path.empty() && !Vorn::System::Spawner::findExecutable(path).empty();
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

ProcessPool::WorkerCallScope::WorkerCallScope()
{
    ++t_workerCalls;
}

ProcessPool::WorkerCallScope::~WorkerCallScope()
{
    --t_workerCalls;
}

bool ProcessPool::WorkerCallScope::active()
{
    return t_workerCalls > 0;
}

ProcessPool::ProcessPool(std::shared_ptr<TimeSource> time)
    : m_time(time ? std::move(time) : TimeSource::real()), m_watchWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_watchWake < 0) {
        throw Win32Exception::lastError("eventfd");
    }
}

ProcessPool::~ProcessPool()
{
    try {
        stop(std::chrono::seconds(0));
    } catch (...) {
    }
    if (m_watchThread.joinable()) {
        wakeWatch();
        m_watchThread.join();
    }
    ::close(m_watchWake);
}

void ProcessPool::wakeWatch()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_watchWake, &one, sizeof one);
}

void ProcessPool::watchIdleWorkers()
{
    std::vector<std::shared_ptr<ProcessWorker>> workers;
    std::vector<pollfd> entries;
    std::vector<std::size_t> owners; // the index in `workers` of each entry after the first
    std::vector<WorkerOutput> output;
    const auto collect = [&](const std::vector<std::shared_ptr<ProcessWorker>>& from,
                             std::vector<std::pair<pid_t, std::string>>& exits) {
        for (const auto& worker : from) {
            std::vector<WorkerOutput> ending = worker->takeOutput();
            output.insert(output.end(), ending.begin(), ending.end());
            if (std::string how = worker->takeUnaskedExit(); !how.empty()) {
                exits.emplace_back(worker->pid(), std::move(how));
            }
        }
    };
    const auto deliver = [&](const std::function<void(const WorkerOutput&)>& handler) {
        if (handler) {
            for (const WorkerOutput& line : output) {
                try {
                    handler(line);
                } catch (...) {
                }
            }
        }
        output.clear();
    };
    for (;;) {
        std::function<void(const WorkerOutput&)> handler;
        std::vector<std::pair<pid_t, std::string>> exits;
        std::vector<std::shared_ptr<ProcessWorker>> lingering;
        {
            Vorn::MutexLock lock(m_mutex);
            if (m_state == State::Stopped) {
                return;
            }
            workers = m_workers;
            handler = m_options->outputHandler;
            exits.swap(m_unaskedExits);
            lingering.swap(m_lingering);
        }
        reportUnaskedExits(exits);
        exits.clear();
        if (!lingering.empty()) {
            // Waited for here, outside the pool's lock: no caller waits for another's worker.
            workers.clear();
            output.clear();
            for (const auto& worker : lingering) {
                worker->update();
            }
            collect(lingering, exits);
            lingering.clear();
            {
                Vorn::MutexLock lock(m_mutex);
                if (m_state == State::Running) {
                    heartbeat(true); // drops the ended ones now
                }
            }
            deliver(handler);
            reportUnaskedExits(exits);
            continue;
        }
        entries.assign(1, pollfd{m_watchWake, POLLIN, 0});
        owners.clear();
        bool allWatched = true;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            allWatched = workers[i]->addIdleWatch(entries) && allWatched;
            owners.resize(entries.size() - 1, i);
        }
        // A worker busy now goes idle without waking the watch (that would cost every request a
        // wake-up): what a process it left behind prints then is looked for within a second.
        if (::poll(entries.data(), entries.size(), allWatched ? -1 : kUnwatchedLookAgain) < 0) {
            continue; // EINTR
        }
        if (entries[0].revents != 0) {
            uint64_t count;
            [[maybe_unused]] const ssize_t read = ::read(m_watchWake, &count, sizeof count);
        }
        std::set<std::size_t> fired;
        for (std::size_t k = 1; k < entries.size(); ++k) {
            if (entries[k].revents != 0) {
                fired.insert(owners[k - 1]);
            }
        }
        output.clear();
        const TimeSource::SteadyPoint now = m_time->steadyTime();
        for (const std::size_t i : fired) {
            if (workers[i]->checkWhileIdle(output, now)) {
                workers[i]->update(); // its channel closed: a moment for its exit, no lock held
            }
        }
        collect(workers, exits);
        // An ended worker's last reference may go here; its end has been waited for already.
        workers.clear();
        deliver(handler);
        reportUnaskedExits(exits);
    }
}

void ProcessPool::start(const Options& options)
{
    if (!executableExists(options.executable)) {
        throw ProcessPoolException(format("Executable not found | path=%s", options.executable.c_str()));
    }
    ignoreBrokenPipes();
    Vorn::MutexLock lock(m_mutex);
    if (m_state != State::Stopped) {
        throw ProcessPoolException("ProcessManager is already running");
    }
    m_options = std::make_shared<const Options>(options);
    m_idleAvailable.reset();
    m_stopBegun = false;
    m_state = State::Running;
    m_watchThread = Vorn::System::LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-poolwatch",
                                                       [this] { watchIdleWorkers(); });
}

void ProcessPool::lockPool()
{
    // The pool lock is held for a few deque operations only. Under many callers a short spin
    // takes it without going to sleep; a sleeping waiter is woken late, and the callers behind
    // it queue up (a lock convoy) and serialise.
    for (int spin = 0; spin < kLockSpins; ++spin) {
        if (m_mutex.try_lock()) {
            return;
        }
        spinPause();
    }
    m_mutex.lock();
}

void ProcessPool::reportUnaskedExits(const std::vector<std::pair<pid_t, std::string>>& exits)
{
    if (exits.empty()) {
        return;
    }
    std::function<void(pid_t, const std::string&)> handler;
    {
        Vorn::MutexLock lock(m_mutex);
        handler = m_options->unaskedExitHandler;
    }
    if (!handler) {
        return;
    }
    for (const auto& [pid, how] : exits) {
        try {
            handler(pid, how);
        } catch (...) {
            // a failing log sink must not fail the request or the watch
        }
    }
}

void ProcessPool::passOnOutput(ProcessWorker& worker)
{
    const std::vector<WorkerOutput> output = worker.takeOutput();
    std::function<void(const WorkerOutput&)> handler;
    if (!output.empty()) {
        Vorn::MutexLock lock(m_mutex);
        handler = m_options->outputHandler;
    }
    if (handler) {
        for (const WorkerOutput& line : output) {
            try {
                handler(line);
            } catch (...) {
                // a failing log sink must not fail the request
            }
        }
    }
    // After what it printed last, which may say why it ended.
    if (std::string how = worker.takeUnaskedExit(); !how.empty()) {
        reportUnaskedExits({{worker.pid(), std::move(how)}});
    }
}

std::string ProcessPool::request(const std::string& text, const std::shared_ptr<CallAbandonment>& abandonment,
                                 RequestTag tag)
{
    return requestWith(text, std::nullopt, abandonment, std::move(tag));
}

std::string ProcessPool::request(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout,
                                 const std::shared_ptr<CallAbandonment>& abandonment)
{
    return requestWith(text, responseTimeout, abandonment, {});
}

std::string ProcessPool::requestWith(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout,
                                     const std::shared_ptr<CallAbandonment>& abandonment, RequestTag tag)
{
    // A caller that gives up while this call waits in the backlog wakes it (and the others there,
    // who wait on).
    CallAbandonment::Wake wake;
    if (abandonment) {
        wake = abandonment->onAbandoned([this] {
            Vorn::MutexLock lock(m_mutex);
            m_idleAvailable.cv.notify_all();
        });
    }
    std::shared_ptr<ProcessWorker> worker;
    for (;;) {
        std::shared_ptr<const Options> startWith;
        {
            lockPool();
            Vorn::MutexLock lock(m_mutex, std::adopt_lock);
            if (m_state != State::Running) {
                throw ProcessPoolException("ProcessManager is not running");
            }
            worker = popIdleWorker(lock, abandonment.get());
            if (!worker) {
                startWith = m_options;
            }
        }
        if (!worker) {
            worker = startWorker(std::move(startWith), Slot::ForCaller);
        }
        // A worker taken from the idle queue is checked outside the pool lock; one that has ended
        // or is used up meanwhile is put back (and so replaced) and another one is taken.
        worker->update();
        passOnOutput(*worker);
        if (worker->idle()) {
            break;
        }
        returnWorker(std::move(worker));
    }
    // The request's tag goes with the worker until it is back: whom it serves meanwhile.
    struct Serving {
        ProcessPool& pool;
        const pid_t pid;
        Serving(ProcessPool& owner, pid_t worker, RequestTag tag) : pool(owner), pid(worker)
        {
            Vorn::MutexLock lock(pool.m_mutex);
            pool.m_serving[pid] = std::move(tag);
        }
        ~Serving()
        {
            Vorn::MutexLock lock(pool.m_mutex);
            pool.m_serving.erase(pid);
        }
    };
    std::string reply;
    try {
        const Serving serving(*this, worker->pid(), std::move(tag));
        reply = worker->request(text, responseTimeout, abandonment.get());
    } catch (...) {
        worker->update();
        passOnOutput(*worker);
        returnWorker(std::move(worker));
        throw;
    }
    // The worker's own checks (a process exit, the request limit) run outside the pool lock, so
    // callers returning workers do not queue behind each other's system calls.
    worker->update();
    passOnOutput(*worker);
    returnWorker(std::move(worker));
    return reply;
}

std::shared_ptr<ProcessWorker> ProcessPool::popIdleWorker(Vorn::MutexLock& lock, const CallAbandonment* abandonment)
{
    const auto givenUp = [abandonment] { return abandonment != nullptr && abandonment->abandoned(); };
    // In the backlog: it found no worker idle and no slot free, and waits; counted while it does.
    struct Backlog {
        int64_t& waiting;
        bool queued = false;
        void enter()
        {
            waiting += queued ? 0 : 1;
            queued = true;
        }
        ~Backlog() { waiting -= queued ? 1 : 0; }
    } backlog{m_waiting};
    for (;;) {
        if (givenUp()) {
            throw WithdrawnException(); // its caller is not waiting for it any more
        }
        heartbeat();
        if (m_idleWorkers.empty() && m_busy < m_options->maxWorkers) {
            ++m_busy;
            return nullptr;
        }
        if (m_idleWorkers.empty()) {
            if (m_stopBegun) {
                throw NotRunException(); // it would wait, and nothing starts from the backlog now
            }
            if (t_workerCalls > 0) {
                throw BusyException(m_options->maxWorkers); // its worker may hold what it would wait for
            }
            backlog.enter();
        }
        // A backlog timeout of zero only looks whether a worker came free.
        const bool available = m_idleAvailable.waitFor(lock.native(), m_options->backlogTimeout, givenUp);
        if (givenUp()) {
            if (available) {
                m_idleAvailable.set(); // for the next one waiting
            }
            throw WithdrawnException();
        }
        if (!available) {
            throw ProcessPoolException("Timeout while waiting for a idle worker");
        }
        if (m_state != State::Running || (backlog.queued && m_stopBegun)) {
            m_idleAvailable.set(); // the next one waiting learns it too
            throw NotRunException();
        }
        if (m_idleWorkers.empty()) {
            continue; // a slot came free without a worker (one died): start one
        }
        // The worker this thread used last, when it is idle, else the one idle longest: a caller
        // that keeps its worker keeps both on warm caches and local wake-ups.
        auto chosen = m_idleWorkers.begin();
        const std::thread::id caller = std::this_thread::get_id();
        for (auto it = m_idleWorkers.begin(); it != m_idleWorkers.end(); ++it) {
            if ((*it)->lastCaller == caller) {
                chosen = it;
                break;
            }
        }
        auto worker = std::move(*chosen);
        m_idleWorkers.erase(chosen);
        worker->lastCaller = caller;
        if (!m_idleWorkers.empty()) {
            m_idleAvailable.set();
        }
        ++m_busy;
        return worker;
    }
}

std::shared_ptr<const Options> ProcessPool::enqueueIdleWorker(std::shared_ptr<ProcessWorker> worker)
{
    if (m_state != State::Running) {
        worker->stop();
        releaseSlot();
        return nullptr;
    }
    if (!worker->idle()) {
        return m_options; // the slot stays reserved for its replacement
    }
    m_idleWorkers.push_back(std::move(worker));
    releaseSlot();
    return nullptr;
}

void ProcessPool::returnWorker(std::shared_ptr<ProcessWorker> worker)
{
    std::shared_ptr<const Options> replaceWith;
    {
        lockPool();
        Vorn::MutexLock lock(m_mutex, std::adopt_lock);
        replaceWith = enqueueIdleWorker(std::move(worker));
    }
    if (replaceWith) {
        try {
            startWorker(std::move(replaceWith), Slot::ForIdleQueue);
        } catch (const std::exception&) {
            // The idle queue stays one short; the next caller starts a worker itself.
        }
    }
}

std::shared_ptr<ProcessWorker> ProcessPool::startWorker(std::shared_ptr<const Options> options, Slot slot)
{
    std::shared_ptr<ProcessWorker> worker;
    try {
        worker = std::make_shared<ProcessWorker>(std::move(options), m_time);
    } catch (...) {
        lockPool();
        Vorn::MutexLock lock(m_mutex, std::adopt_lock);
        releaseSlot();
        throw;
    }
    {
        lockPool();
        Vorn::MutexLock lock(m_mutex, std::adopt_lock);
        if (m_state == State::Running) {
            m_workers.push_back(worker);
            ++m_workersCreated;
            wakeWatch(); // one more exit to watch
            if (slot == Slot::ForIdleQueue) {
                m_idleWorkers.push_back(worker);
                releaseSlot();
            } else {
                worker->lastCaller = std::this_thread::get_id();
            }
            return worker;
        }
        releaseSlot();
    }
    // The pool stopped while the worker started: it is ended here, outside the lock.
    throw ProcessPoolException("ProcessManager is not running");
}

void ProcessPool::releaseSlot()
{
    --m_busy;
    m_idleAvailable.set();
}

void ProcessPool::heartbeat(bool always)
{
    // Every worker handed out is checked by itself (update) anyway; the sweep for dead idle ones
    // runs at most every kHeartbeatPeriod, so busy callers do not queue behind it on the pool lock.
    const auto now = m_time->steadyTime();
    if (!always && now - m_lastHeartbeat < kHeartbeatPeriod) {
        return;
    }
    m_lastHeartbeat = now;
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if ((*it)->update(false)) {
            if (std::find(m_lingering.begin(), m_lingering.end(), *it) == m_lingering.end()) {
                m_lingering.push_back(*it);
                wakeWatch();
            }
            ++it;
            continue;
        }
        if ((*it)->state() == ProcessWorker::Dead) {
            if (std::string how = (*it)->takeUnaskedExit(); !how.empty()) {
                m_unaskedExits.emplace_back((*it)->pid(), std::move(how));
            }
            // The watch holds the workers it waits on: woken, it lets this one go, and its channel
            // closes, so that a process still holding the worker's end sees the end of it.
            wakeWatch();
            it = m_workers.erase(it);
            ++m_workersDestroyed;
        } else {
            ++it;
        }
    }
}

void ProcessPool::beginStop()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != State::Running || m_stopBegun) {
        return;
    }
    m_stopBegun = true;
    m_idleAvailable.set(); // each caller in the backlog wakes the next one
}

void ProcessPool::stop(std::chrono::seconds timeout)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != State::Running) {
        return;
    }
    m_stopBegun = true;
    m_state = State::Stopping;
    m_idleAvailable.set();
    for (const auto& worker : m_idleWorkers) {
        worker->stop();
    }
    m_idleWorkers.clear();
    wakeWatch();
    // Workers are watched every 100 ms rather than every second, so a quick exit ends the stop
    // quickly; what still runs when the timeout is used up is killed (at once for 0 and 1 s).
    const auto killAt = m_time->steadyTime() + std::max(timeout - std::chrono::seconds(1), std::chrono::seconds(0));
    const auto allEnded = [this]() VORN_REQUIRES(m_mutex) {
        heartbeat(true);
        return m_workers.empty();
    };
    lock.unlock();
    const bool endedInTime = m_time->waitUntil(
        killAt,
        [&] {
            Vorn::MutexLock relock(m_mutex);
            return allEnded();
        },
        kStopPollPeriod);
    lock.lock();
    // A killed worker is gone at once, but its exit is seen a moment later.
    while (!endedInTime && !allEnded()) {
        for (const auto& worker : m_workers) {
            worker->kill();
        }
        if (allEnded()) {
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(kStopPollPeriod);
        lock.lock();
    }
    m_state = State::Stopped;
    m_lingering.clear();
    std::thread watch = std::move(m_watchThread);
    lock.unlock();
    wakeWatch();
    if (watch.joinable()) {
        watch.join();
    }
}

void ProcessPool::recycle()
{
    Vorn::MutexLock lock(m_mutex);
    for (const auto& worker : m_workers) {
        worker->useUp();
    }
}

std::string ProcessPool::metricsJson()
{
    Vorn::MutexLock lock(m_mutex);
    std::string json = "{\"workers\":[";
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        if (i != 0) {
            json += ',';
        }
        json += m_workers[i]->metricsJson();
    }
    return json + "]}";
}

ProcessPool::State ProcessPool::state() const
{
    Vorn::MutexLock lock(m_mutex);
    return m_state;
}

WorkerMetrics ProcessPool::workerMetrics() const
{
    Vorn::MutexLock lock(m_mutex);
    return WorkerMetrics{static_cast<int64_t>(m_workers.size()), m_workersCreated, m_workersDestroyed, m_waiting};
}

std::optional<ProcessPool::Served> ProcessPool::servedBy(pid_t pid) const
{
    Vorn::MutexLock lock(m_mutex);
    for (const auto& worker : m_workers) {
        if (worker->pid() == pid) {
            const auto serving = m_serving.find(pid);
            return serving != m_serving.end() ? Served{true, serving->second} : Served{};
        }
    }
    return std::nullopt;
}

bool ProcessPool::serving() const
{
    Vorn::MutexLock lock(m_mutex);
    return !m_serving.empty();
}

void ProcessPool::setEnvironment(const std::string& name, const std::string& value)
{
    Vorn::MutexLock lock(m_mutex);
    // Workers that run keep the options they started with.
    auto changed = std::make_shared<Options>(*m_options);
    changed->environment[name] = value;
    m_options = std::move(changed);
}

std::vector<pid_t> ProcessPool::workerProcesses() const
{
    std::vector<pid_t> pids;
    Vorn::MutexLock lock(m_mutex);
    pids.reserve(m_workers.size());
    for (const auto& worker : m_workers) {
        pids.push_back(worker->pid());
    }
    return pids;
}

} // namespace Vorn::Async::ProcessPool
