#pragma once

#include <atomic>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Operation.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/PlatformLog/Config.h>
#include <VornPlatform/PlatformLog/ConsoleWriter.h>
#include <VornPlatform/PlatformLog/LogRecord.h>
#include <VornPlatform/PlatformLog/LogWriter.h>
#include <VornPlatform/PlatformLog/LogWriterThread.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Vorn::Log {
class LogFile;
}

namespace VornPlatform::PlatformLog {

class LogThread;

/// The host's central log. log() stamps and completes the record on the caller's thread and hands
/// it to the log's own thread, which echoes it to the console and queues it. Once a second the
/// queue goes to the current sink: nothing at first, the boot-log file during the boot, a
/// log-writer service in normal operation, and both during the shutdown. Records stay queued in file mode, so a later
/// log-writer receives what went to the boot log; the queue keeps at most Config::maxQueueSize
/// records and Config::maxQueueBytes bytes, dropping the oldest (and counting those that no sink
/// received). What waits for the log's thread is bounded by Config::maxQueueBytes as well: past it
/// log() drops the record, counted as the queue's drops are.
class PlatformLog : public Vorn::Log::ILog, public std::enable_shared_from_this<PlatformLog> {
public:
    enum class WriteMode { None = 0, File = 1, LogWriter = 2 };

    /// Records and console echo of the log's own failures go here.
    static constexpr int32_t logSubsystem = 1000;
    static constexpr size_t batchSize = 100;
    /// A writer that has taken nothing for this long while records wait for it is stuck: the
    /// records go on as without a writer until it takes records again.
    static constexpr std::chrono::milliseconds writerStuckAfter = std::chrono::seconds(3);
    /// Most records that wait for the writer; more and it counts as stuck at once.
    static constexpr size_t writerWaitingLimit = 10000;
    /// Most subsystem numbers that have a name, the host's own included: addSubsystem of another
    /// one beyond it is refused.
    static constexpr size_t maxSubsystems = 1000;

    struct Metrics {
        int64_t writeQueueSize = 0;
        int64_t messageCount = 0;
        int64_t messagesPerSecond = 0;
    };

    /// `eventLog` receives the failures of writing; `time` measures the console's throttle and the
    /// message rate (the system's clock unless given).
    PlatformLog(std::shared_ptr<Vorn::Log::ILog> eventLog, const Config& config,
                std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~PlatformLog() override;

    void log(Vorn::Log::Level level, const std::string& message, const std::string& data, Vorn::Log::DataType dataType,
             const char* file, int line) override;
    /// As log(), with a file name that is text of its own (a caller's, which may hold any byte, a
    /// NUL among them): each sink shows it as it shows the record's other text.
    void logWithFileName(Vorn::Log::Level level, const std::string& message, const std::string& data,
                         Vorn::Log::DataType dataType, const std::string& file, int line);
    /// Every level once the shutdown section began: a minimal level set later (a data-store change
    /// that lands during the stop, say) must not thin out the record of the stop.
    bool levelEnabled(Vorn::Log::Level level) const override;

    /// Names a subsystem, on the log thread (see below). A new name holds a place of the calling
    /// thread's caller (Vorn::Platform::Caller) among maxSubsystems: an API client at most a
    /// quarter of them, the clients together half; naming one beyond its caller's place throws
    /// Vorn::Platform::InvalidOperationException stamped with `where`. A new name for one already
    /// named is always taken. An empty name gives the name back: the subsystem is written by its
    /// number again and its place is free.
    void addSubsystem(int id, const std::string& name, const Vorn::Platform::Operation& where = {});
    /// The following run on the log thread and return when done; called on the log thread itself
    /// (by a log writer, say) they run at once instead of waiting for themselves.
    /// Whether floods of Info records are held back on the console; the platform's stop turns it
    /// off, so that its last lines always show.
    void setConsoleThrottled(bool throttled);
    /// Switches to the log file; a file that cannot be opened throws (the boot stops on it).
    void fileLogMode(const std::string& filename);
    /// The shutdown section: from the start of the stop every record goes to the file, and on to the
    /// log writer (or, in service mode, standard output) as before, so that the file holds the
    /// whole stop and the run-time log keeps its end. The stop goes on whatever became of its file:
    /// one that cannot be opened (replaced by a link or a folder, say) loses its records as a full
    /// disk does, told once and counted in lostCount().
    /// From here on every level is taken (see levelEnabled).
    void shutdownLogMode(const std::string& filename);
    /// The writer's calls run on a thread of their own (see LogWriterThread).
    void logWriterServiceMode(std::shared_ptr<LogWriter> writer);
    /// The log writer's step stops: what it has not taken yet goes to it, later records only to
    /// the shutdown file (and, in service mode, standard output). A writer that has not taken
    /// everything within `limit` is left behind on its thread (told on the error output); the
    /// records it did not take are in the shutdown file. Returns the thread of a writer left
    /// behind (its call still runs there), the default id otherwise.
    std::thread::id releaseLogWriter(std::chrono::milliseconds limit = std::chrono::hours(24 * 365));
    /// In service mode, an Error record that standard output (the journal) must show although no
    /// record goes there yet (a boot that fails before the log writer's step): logged as log()
    /// logs it, and written there at once as one plain line. Otherwise the same as error().
    /// Names its caller's file and line, as the log calls do.
    void errorAlsoToStandardOutput(const std::string& message,
                                   Vorn::SourceLocation location = Vorn::SourceLocation::current());
    /// Completes once the queue was written out and the log writer took it.
    std::future<void> flush();

    /// The rate snapshot: recomputes messagesPerSecond when more than one whole second has passed.
    Metrics metrics();
    /// Records dropped because the queue was full before any sink took them.
    int64_t droppedCount() const;
    /// Records the log file could not take (a full disk, say): lost to the file.
    int64_t lostCount() const;

private:
    template <class F> void runOnLogThread(F&& fn);
    void enqueue(LogRecord&& record);
    /// A report of the log itself, on its thread: on the console, or standard error without one.
    void showOwnReport(Vorn::Log::Level level, const std::string& message);
    void schedulePeriodicWrite();
    /// The write to the current sink (periodic, or at once for flush and mode switches).
    void writeLog();
    void writeFile();
    /// The file, opened for records of every level; throws when it cannot be opened.
    std::shared_ptr<Vorn::Log::LogFile> openLogFile(const std::string& filename);
    /// Runs on the log thread: the file sink from now on (with the run-time sink as well when
    /// `keepRunTimeSink`); a null file with the error that kept it from opening.
    void switchToFile(std::shared_ptr<Vorn::Log::LogFile> file, const std::string& path, const std::string& openError,
                      bool keepRunTimeSink);
    /// Once a file: a full disk fails every record after the first the same way, at the boot and
    /// again at the stop.
    void tellFileFailureOnce(const std::string& error);
    void writeLogWriter();
    /// Where records go while no writer takes them: plain lines on standard output in service
    /// mode; otherwise the console has them already.
    void writeWithoutWriter(const std::vector<LogRecord>& records);
    /// Whether the writer takes records now; tells once when it stops taking them (handing what
    /// waits for it to writeWithoutWriter) and once when it takes them again. `adding` records
    /// are about to be handed over.
    bool writerTakesRecords(LogWriterThread& writer, size_t adding);
    void reportError(const std::string& text);

    std::shared_ptr<Vorn::Log::ILog> m_eventLog;
    std::shared_ptr<Vorn::TimeSource> m_time;
    const bool m_consoleOutput;
    const bool m_plainOutputWithoutWriter;
    std::FILE* const m_errorOutput;
    const size_t m_maxQueueSize;
    const size_t m_maxQueueBytes;
    /// Bytes of the records log() handed to the log's thread that it has not taken yet.
    std::atomic<size_t> m_handedOverBytes{0};

    // Owned by the log thread.
    ConsoleWriter m_console;
    std::deque<LogRecord> m_queue;
    size_t m_queueBytes = 0;
    size_t m_writtenCount = 0;
    WriteMode m_mode = WriteMode::None;
    std::shared_ptr<Vorn::Log::LogFile> m_fileLog;
    std::string m_fileLogPath;
    /// Why the file of the file mode could not be opened; its records are lost.
    std::string m_fileOpenError;
    std::shared_ptr<LogWriterThread> m_writer;
    /// In file mode: records go on to the log writer or standard output too (the shutdown).
    bool m_keepRunTimeSink = false;
    int64_t m_droppedReported = 0;
    /// The log file whose failure was told already (once a file).
    std::string m_fileFailureToldFor;
    bool m_writing = false;
    /// The writer took nothing for writerStuckAfter: records bypass it until a call of it ends.
    bool m_writerStuck = false;
    uint64_t m_writerCallsSeen = 0;
    std::chrono::steady_clock::time_point m_writerProgressAt;
    /// Records sent on without the writer while it was stuck.
    int64_t m_bypassed = 0;
    /// What the log writer is taking at the moment (LogWriterThread::Call), read by log() on any
    /// thread; shared with the writer's thread, which may outlive the log.
    const std::shared_ptr<std::atomic<int>> m_writerCall = std::make_shared<std::atomic<int>>(LogWriterThread::NoCall);
    std::atomic<bool> m_shutdownBegun{false};

    mutable std::mutex m_counterMutex;
    int64_t m_writeQueueSize = 0;
    int64_t m_messageCount = 0;
    int64_t m_messagesPerSecond = 0;
    std::chrono::steady_clock::time_point m_rateWindowStart;
    int64_t m_rateCount = 0;
    int64_t m_dropped = 0;
    int64_t m_lost = 0;

    /// The one count of named subsystems: each name holds a place of the caller that named it.
    const std::shared_ptr<Vorn::Platform::Budget> m_subsystemNames;
    Vorn::Mutex m_namedMutex;
    std::map<int, Vorn::Platform::Budget::Share> m_named VORN_GUARDED_BY(m_namedMutex);

    std::thread::id m_logThread;
    // Last: destroyed first, so its thread ends before the state its tasks use.
    std::unique_ptr<LogThread> m_active;
};

} // namespace VornPlatform::PlatformLog
