/*
 * Runs a LogWriter's calls on a dedicated thread. post() queues JSON batches with their records,
 * and run() takes them one at a time and calls writeLog outside the lock. The owner can wait for
 * idleness, take queued batches back, or abandon the writer. All state lives in one State guarded
 * by a single mutex and condition variable, shared by the object and the thread, so the thread can
 * outlive the object when left behind in a writer call. The shared atomic `call` shows which kind
 * of batch, if any, the writer is handling.
 */
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/System/LibraryThread.h>
#include <VornPlatform/PlatformLog/LogWriterThread.h>

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>

namespace VornPlatform::PlatformLog {

struct LogWriterThread::State {
    std::shared_ptr<LogWriter> writer;
    std::shared_ptr<std::atomic<int>> call;
    std::shared_ptr<Vorn::Log::ILog> eventLog;
    int logSubsystem = 0;

    std::mutex mutex;
    std::condition_variable changed;
    // Records are kept beside their JSON so that takeBack() can return the batches that were never
    // sent.
    struct Batch {
        std::string json;
        std::vector<LogRecord> records;
        bool echoesOnly = false;
    };
    std::deque<Batch> batches;
    // Counts records of queued batches only, not those of the batch inside the writer call.
    size_t waitingRecords = 0;
    // Grows after every writeLog call, failed or not, so an observer can see progress.
    uint64_t callsEnded = 0;
    bool busy = false;
    bool ending = false;
};

LogWriterThread::LogWriterThread(std::shared_ptr<LogWriter> writer, std::shared_ptr<std::atomic<int>> call,
                                 std::shared_ptr<Vorn::Log::ILog> eventLog, int logSubsystem)
    : m_name(writer->name()), m_state(std::make_shared<State>())
{
    m_state->writer = std::move(writer);
    m_state->call = std::move(call);
    m_state->eventLog = std::move(eventLog);
    m_state->logSubsystem = logSubsystem;
    // The thread holds the state itself: left behind, it outlives this object.
    // Handing the host's records to a writer is the host's own work.
    m_thread =
        Vorn::System::LibraryThread::start(Vorn::Platform::Caller::inProcess(), "", [state = m_state] { run(state); });
    m_threadId = m_thread.get_id();
}

LogWriterThread::~LogWriterThread()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ending = true;
    }
    m_state->changed.notify_all();
    // Joining from the writer's own thread would wait for itself forever.
    if (onWriterThread()) {
        // The writer let go of itself from inside its call: its thread ends after the call.
        m_thread.detach();
        return;
    }
    bool leftBehind = false;
    {
        std::lock_guard lock(m_state->mutex);
        // Left behind: abandon() cleared the writer while a call still runs. Joining would wait
        // for that call, so the thread is detached and ends once the call returns, keeping State
        // alive through its own copy.
        leftBehind = m_state->batches.empty() && m_state->busy && !m_state->writer;
    }
    if (leftBehind) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void LogWriterThread::run(const std::shared_ptr<State>& state)
{
    const Vorn::Log::ThreadContext context(state->logSubsystem);
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->batches.empty() || state->ending; });
        // Ending with batches queued and a writer present keeps the loop writing; it returns only
        // once the queue is empty or the writer is gone, so the destructor's join drains the
        // queue.
        if (state->batches.empty() || !state->writer) {
            return;
        }
        std::string batch = std::move(state->batches.front().json);
        const bool echoesOnly = state->batches.front().echoesOnly;
        state->waitingRecords -= state->batches.front().records.size();
        state->batches.pop_front();
        state->busy = true;
        // The local copy keeps the writer alive through the call even if abandon() resets
        // state->writer meanwhile.
        const std::shared_ptr<LogWriter> writer = state->writer;
        lock.unlock();
        // Set before and reset after the call, outside the lock.
        state->call->store(echoesOnly ? CallEchoesOnly : CallMixed, std::memory_order_release);
        try {
            writer->writeLog(batch);
        } catch (const std::exception& e) {
            // The batch is dropped, the next one follows.
            if (state->eventLog) {
                state->eventLog->error(e.what());
            }
        }
        state->call->store(NoCall, std::memory_order_release);
        lock.lock();
        state->busy = false;
        ++state->callsEnded;
        state->changed.notify_all();
    }
}

void LogWriterThread::post(std::string batchJson, std::vector<LogRecord> records, bool echoesOnly)
{
    {
        std::lock_guard lock(m_state->mutex);
        // After abandon() every post is discarded, records included.
        if (!m_state->writer) {
            return;
        }
        m_state->waitingRecords += records.size();
        m_state->batches.push_back(State::Batch{std::move(batchJson), std::move(records), echoesOnly});
    }
    m_state->changed.notify_all();
}

std::vector<LogRecord> LogWriterThread::takeBack()
{
    std::deque<State::Batch> batches;
    {
        std::lock_guard lock(m_state->mutex);
        // Swapped under the lock and unpacked outside it; the batch inside the writer call is not
        // returned.
        batches.swap(m_state->batches);
        m_state->waitingRecords = 0;
    }
    m_state->changed.notify_all();
    std::vector<LogRecord> records;
    for (State::Batch& batch : batches) {
        std::move(batch.records.begin(), batch.records.end(), std::back_inserter(records));
    }
    return records;
}

size_t LogWriterThread::waitingRecords() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waitingRecords;
}

uint64_t LogWriterThread::callsEnded() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->callsEnded;
}

bool LogWriterThread::busy() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->busy;
}

bool LogWriterThread::waitIdle(std::chrono::milliseconds limit)
{
    // On the writer's thread the wait could never end, so idle is reported at once.
    if (onWriterThread()) {
        return true;
    }
    std::unique_lock lock(m_state->mutex);
    // False when the limit passes with a batch still queued or a writer call still running.
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->batches.empty() && !m_state->busy; });
}

size_t LogWriterThread::abandon()
{
    size_t dropped = 0;
    {
        std::lock_guard lock(m_state->mutex);
        // Records of the batch currently inside writeLog are not part of the returned count.
        dropped = m_state->waitingRecords;
        m_state->waitingRecords = 0;
        m_state->batches.clear();
        // Dropped under the lock: the thread, once its call returns, finds no writer and ends.
        m_state->writer.reset();
    }
    m_state->changed.notify_all();
    return dropped;
}

} // namespace VornPlatform::PlatformLog
