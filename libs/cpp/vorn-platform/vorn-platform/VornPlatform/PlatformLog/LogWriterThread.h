#pragma once

#include <VornPlatform/PlatformLog/LogRecord.h>
#include <VornPlatform/PlatformLog/LogWriter.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::PlatformLog {

/// Runs a log writer's calls on a thread of its own, so that a writer that hangs holds neither the
/// log's thread nor the stop: the log hands batches over and goes on, and the stop waits for what
/// was handed over only up to its limit. A writer still busy then is left behind on its thread.
class LogWriterThread {
public:
    /// What the writer is taking at the moment.
    enum Call : int { NoCall, CallMixed, CallEchoesOnly };

    /// `call` is set around every call of the writer; the log reads it from any thread. Failures
    /// of the writer go to `eventLog`, under `logSubsystem`.
    LogWriterThread(std::shared_ptr<LogWriter> writer, std::shared_ptr<std::atomic<int>> call,
                    std::shared_ptr<Vorn::Log::ILog> eventLog, int logSubsystem);
    /// Waits for the batches handed over unless the writer was left behind (see waitIdle()).
    ~LogWriterThread();
    LogWriterThread(const LogWriterThread&) = delete;
    LogWriterThread& operator=(const LogWriterThread&) = delete;

    const std::string& name() const { return m_name; }
    /// Hands a batch {"messages":[...]} of `records` over; `echoesOnly` when it holds only records
    /// logged while the writer took an earlier batch. The records are kept beside the text until
    /// the writer takes the batch, so that takeBack() can send them elsewhere.
    void post(std::string batchJson, std::vector<LogRecord> records, bool echoesOnly);
    /// The records of the batches handed over and not taken yet, in order; they are no longer
    /// handed to the writer.
    std::vector<LogRecord> takeBack();
    /// How many records wait for the writer (not counting the batch it is taking).
    size_t waitingRecords() const;
    /// How many calls of the writer have ended: it moves on while the writer takes batches.
    uint64_t callsEnded() const;
    /// True while the writer is inside a call.
    bool busy() const;
    /// True once every batch handed over was taken; false when `limit` passed first. Called by
    /// the writer itself (from inside its call) it does not wait for itself.
    bool waitIdle(std::chrono::milliseconds limit);
    /// Leaves the writer to its thread: batches not taken yet are dropped (their records are
    /// returned as a count) and the destructor does not wait. Its thread and what it holds stay
    /// until the process ends.
    size_t abandon();
    bool onWriterThread() const { return std::this_thread::get_id() == m_threadId; }
    std::thread::id threadId() const { return m_threadId; }

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::string m_name;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace VornPlatform::PlatformLog
