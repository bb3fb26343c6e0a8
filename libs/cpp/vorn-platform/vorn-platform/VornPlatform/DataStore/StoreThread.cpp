#include <Vorn/Async/SpinPause.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <VornPlatform/DataStore/StoreThread.h>

#include <pthread.h>

#include <chrono>

namespace VornPlatform::DataStore {

namespace {

/// How long the idle loop spins before it sleeps: long enough to catch the next access of a busy
/// caller, short enough to cost nothing noticeable when the store is idle.
constexpr auto idleSpin = std::chrono::microseconds(100);

} // namespace

struct StoreThread::Posted : Request {
    explicit Posted(Vorn::UniqueFunction<void()>&& fn) : m_fn(std::move(fn)) {}
    void execute() noexcept override
    {
        try {
            m_fn();
        } catch (...) {
        }
        delete this;
    }
    Vorn::UniqueFunction<void()> m_fn;
};

StoreThread::StoreThread(Vorn::Tasks::IManager& tasks, const std::string& queue, const std::string& taskName)
{
    // Released when the loop returns, or by the finish of a run that never began (its queue was
    // cleared): not only by the finish, which runs on the engine's thread, where a callback the
    // stop gave up on may hold it for good. Neither touches this object after the release.
    auto taskRunning = m_taskRunning;
    const auto release = [taskRunning] {
        taskRunning->store(0);
        taskRunning->notify_all();
    };
    auto task = std::make_shared<Vorn::Tasks::Task>(
        taskName,
        [this, release](Vorn::Tasks::RunContext&) {
            loop();
            release();
            return true;
        },
        [release](Vorn::Tasks::FinishContext&) { release(); });
    // Set before the task exists: a queue cleared at once may call the finished callback early.
    m_taskRunning->store(1);
    const Vorn::Tasks::TaskAddResult added = tasks.addTask(task, queue);
    if (added.existingTask)
        throw Vorn::GenericException(
            Vorn::format("Store task already exists in the queue | queue=%s | taskId=%d", queue.c_str(), added.id));
}

StoreThread::~StoreThread()
{
    stop();
}

void StoreThread::stop()
{
    if (m_loopEnded.load())
        return;
    m_stopping.store(true);
    m_wakeups.fetch_add(1);
    m_wakeups.notify_all();
    for (uint32_t running = m_taskRunning->load(); running != 0; running = m_taskRunning->load())
        m_taskRunning->wait(running);
    // From here a submitter runs its request itself; what came before (or what a task that never
    // ran, its queue cleared, left behind) runs here. Paired with submit(): either it sees the
    // loop ended, or its request is in the list taken below.
    m_loopEnded.store(true, std::memory_order_seq_cst);
    runHere();
}

void StoreThread::runHere()
{
    Vorn::MutexLock lock(m_runHereMutex);
    runAll(m_head.exchange(nullptr, std::memory_order_seq_cst));
}

void StoreThread::post(Vorn::UniqueFunction<void()>&& fn)
{
    submit(new Posted(std::move(fn)));
}

void StoreThread::submit(Request* request)
{
    Request* head = m_head.load(std::memory_order_relaxed);
    do {
        request->next = head;
    } while (!m_head.compare_exchange_weak(head, request, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (m_loopEnded.load(std::memory_order_seq_cst)) {
        runHere();
        return;
    }
    // Paired with the loop's store of m_sleeping and its second look at the list: either the loop
    // sees this request, or this sees the loop asleep and wakes it.
    if (m_sleeping.load(std::memory_order_seq_cst)) {
        m_wakeups.fetch_add(1, std::memory_order_seq_cst);
        m_wakeups.notify_one();
    }
}

void StoreThread::runAll(Request* newestFirst)
{
    Request* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
        Request* next = newestFirst->next;
        newestFirst->next = oldestFirst;
        oldestFirst = newestFirst;
        newestFirst = next;
    }
    while (oldestFirst != nullptr) {
        Request* next = oldestFirst->next; // read first: execute() may end the request's life
        oldestFirst->execute();
        oldestFirst = next;
    }
}

void StoreThread::loop()
{
    // Named while it serves the store, so a look at the process's threads (top -H, /proc) tells
    // what the store's thread costs; the engine's name comes back with the thread.
    char engineName[16] = {};
    const bool named = ::pthread_getname_np(::pthread_self(), engineName, sizeof(engineName)) == 0 &&
                       ::pthread_setname_np(::pthread_self(), threadName) == 0;
    const Vorn::ScopeGuard restoreName([&] {
        if (named)
            ::pthread_setname_np(::pthread_self(), engineName);
    });
    for (;;) {
        if (Request* taken = m_head.exchange(nullptr, std::memory_order_acquire)) {
            runAll(taken);
            continue;
        }
        if (m_stopping.load())
            return;
        const auto spinUntil = std::chrono::steady_clock::now() + idleSpin;
        bool arrived = false;
        for (int i = 1; !(arrived = m_head.load(std::memory_order_relaxed) != nullptr); ++i) {
            Vorn::Async::spinPause();
            if (i % 32 == 0 && std::chrono::steady_clock::now() > spinUntil)
                break;
        }
        if (arrived)
            continue;
        const uint32_t seen = m_wakeups.load(std::memory_order_seq_cst);
        m_sleeping.store(true, std::memory_order_seq_cst);
        if (m_head.load(std::memory_order_seq_cst) == nullptr && !m_stopping.load())
            m_wakeups.wait(seen, std::memory_order_seq_cst);
        m_sleeping.store(false, std::memory_order_relaxed);
    }
}

} // namespace VornPlatform::DataStore
