#include <Vorn/Async/ActiveObjectHelper.h>
#include <Vorn/DateTime.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Array.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/LogFile.h>
#include <Vorn/Log/LoggingRootDirectory.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Log/VisibleText.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <cinttypes>
#include <utf8.h>

// The host's source paths in log records are relative to the host's source root. Defined beside the
// log itself: every program that makes the host's records links this file, which is not so of the
// platform's (a test program built file by file takes from the host's library only what it uses).
VORN_LOG_DEFINE_RELATIVE_SOURCE_FILE(Vorn::Log::LoggingRootDirectory::rootOf(__FILE__, 2).c_str())

namespace VornPlatform::PlatformLog {

using Vorn::Log::Level;

/// The log's own thread, which the log ends before it lets go of it. Writing the host's records is
/// the host's own work.
class LogThread : public Vorn::Async::ActiveObjectHelper {
public:
    using ActiveObjectHelper::ActiveObjectHelper;
    using ActiveObjectHelper::stopAndJoin;
};

namespace {

std::string validUtf8(const std::string& text)
{
    return Vorn::isUtf8(text) ? text : utf8::replace_invalid(text);
}

int64_t ticksNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

std::string batchTimestamp(int64_t ticks)
{
    const auto point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
    const int milliseconds = static_cast<int>((ticks / 10000) % 1000);
    return Vorn::format("%s.%03d", Vorn::DateTime(point, false).formatSql().c_str(), milliseconds);
}

std::string recordJson(const LogRecord& record)
{
    return Vorn::Json::Object()
        .add("timestamp", batchTimestamp(record.timestamp))
        .add("level", static_cast<int>(record.level))
        .add("message", record.message)
        .add("data", record.data)
        .add("dataType", static_cast<int>(record.dataType))
        .add("filename", record.filename)
        .add("line", record.line)
        .add("subsystem", record.subsystem)
        .add("context", record.context)
        .toJson();
}

} // namespace

PlatformLog::PlatformLog(std::shared_ptr<Vorn::Log::ILog> eventLog, const Config& config,
                         std::shared_ptr<Vorn::TimeSource> time)
    : m_eventLog(std::move(eventLog)), m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_consoleOutput(config.consoleOutput), m_plainOutputWithoutWriter(config.plainOutputWithoutWriter),
      m_errorOutput(config.errors != nullptr ? config.errors : stderr),
      m_maxQueueSize(config.maxQueueSize > 0 ? config.maxQueueSize : 1), m_maxQueueBytes(config.maxQueueBytes),
      m_console(config.console != nullptr ? config.console : stdout, m_time), m_rateWindowStart(m_time->steadyTime()),
      m_subsystemNames(Vorn::Platform::Budget::create(
          {"log subsystems have a name", "a new name for one already named is taken, an empty one gives it back",
           "subsystems", maxSubsystems, 0})),
      m_active(std::make_unique<LogThread>(std::make_shared<Vorn::Log::LogNull>(), Vorn::Platform::Caller::inProcess()))
{
    m_logThread = m_active->async([] { return std::this_thread::get_id(); }).get();
    schedulePeriodicWrite();
}

PlatformLog::~PlatformLog()
{
    // The console's notice of held-back records gets its count: nothing comes after it to end it.
    try {
        runOnLogThread([this] { m_console.close(); });
    } catch (...) {
    }
    // The log thread ends first; records still queued are released unwritten, and a writer still
    // busy is not waited for. The pointer to it is let go only once it has ended: work running there
    // meanwhile (a periodic write scheduling the next) reads it.
    m_active->stopAndJoin();
    m_active.reset();
    if (m_writer && !m_writer->waitIdle(std::chrono::milliseconds(0))) {
        if (const size_t lost = m_writer->abandon(); lost > 0) {
            std::fprintf(m_errorOutput, "PlatformLog: Records the log writer did not take are lost | count=%zu\n",
                         lost);
            std::fflush(m_errorOutput);
        }
    }
}

void PlatformLog::setConsoleThrottled(bool throttled)
{
    runOnLogThread([this, throttled] { m_console.setThrottled(throttled); });
}

template <class F> void PlatformLog::runOnLogThread(F&& fn)
{
    if (std::this_thread::get_id() == m_logThread) {
        fn();
        return;
    }
    m_active->async(std::forward<F>(fn)).get();
}

void PlatformLog::log(Level level, const std::string& message, const std::string& data, Vorn::Log::DataType dataType,
                      const char* file, int line)
{
    logWithFileName(level, message, data, dataType, file != nullptr ? std::string(file) : std::string(), line);
}

void PlatformLog::logWithFileName(Level level, const std::string& message, const std::string& data,
                                  Vorn::Log::DataType dataType, const std::string& file, int line)
{
    if (message.empty() || !levelEnabled(level)) {
        return;
    }
    const Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance();
    if (context != nullptr && context->m_subsystem == logSubsystem) {
        // Written while the log itself writes: it would come back in every batch.
        return;
    }
    // A writer may log from threads of its own while it takes a batch. Such records are kept, but
    // what is logged while it takes a batch made only of such records is an echo of an echo: it
    // would come back in every batch from then on.
    const int writerCall = m_writerCall->load(std::memory_order_acquire);
    if (writerCall == LogWriterThread::CallEchoesOnly) {
        return;
    }
    LogRecord record;
    record.timestamp = ticksNow();
    record.level = level;
    record.message = validUtf8(message);
    record.data = validUtf8(data);
    record.dataType = dataType;
    record.filename = validUtf8(file);
    record.line = line;
    record.duringWrite = writerCall == LogWriterThread::CallMixed;
    if (context != nullptr) {
        record.subsystem = context->m_subsystem;
        record.context = validUtf8(context->m_context);
    }
    // The loop's queue has no bound of its own: a console slower than the callers would hold every
    // record they log until it caught up.
    const size_t bytes = record.bytes();
    const bool accepted = m_handedOverBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= m_maxQueueBytes;
    if (!accepted) {
        m_handedOverBytes.fetch_sub(bytes, std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(m_counterMutex);
        ++m_messageCount;
        ++m_rateCount;
        if (accepted) {
            ++m_writeQueueSize;
        } else {
            ++m_dropped;
        }
    }
    if (!accepted) {
        return;
    }
    // Straight into the loop's queue, in posting order, ahead of any later flush or mode switch.
    m_active->eventLoop().call([this, bytes, record = std::move(record)]() mutable {
        m_handedOverBytes.fetch_sub(bytes, std::memory_order_relaxed);
        try {
            if (m_consoleOutput) {
                m_console.write(record);
            }
        } catch (const std::exception& e) {
            reportError(e.what());
        }
        enqueue(std::move(record));
    });
}

void PlatformLog::enqueue(LogRecord&& record)
{
    m_queueBytes += record.bytes();
    m_queue.push_back(std::move(record));
    while (m_queue.size() > m_maxQueueSize || (m_queueBytes > m_maxQueueBytes && m_queue.size() > 1)) {
        m_queueBytes -= m_queue.front().bytes();
        m_queue.pop_front();
        std::lock_guard lock(m_counterMutex);
        --m_writeQueueSize;
        if (m_writtenCount > 0) {
            // Already in the log file; it was only kept for a later log writer.
            --m_writtenCount;
        } else {
            ++m_dropped;
        }
    }
}

void PlatformLog::showOwnReport(Level level, const std::string& message)
{
    // Not queued: in a full queue it would push out a record, and that drop be reported again.
    try {
        if (m_consoleOutput) {
            LogRecord record;
            record.timestamp = ticksNow();
            record.level = level;
            record.message = message;
            record.subsystem = logSubsystem;
            m_console.write(record);
        } else if (m_errorOutput != nullptr) {
            std::fprintf(m_errorOutput, "%s\n", message.c_str());
            std::fflush(m_errorOutput);
        }
    } catch (const std::exception& e) {
        reportError(e.what());
    }
}

void PlatformLog::schedulePeriodicWrite()
{
    m_active->asyncNoFuture(
        [this] {
            try {
                writeLog();
            } catch (const std::exception& e) {
                reportError(e.what());
            }
            schedulePeriodicWrite();
        },
        std::chrono::milliseconds(1000));
}

void PlatformLog::writeLog()
{
    if (m_writing) {
        // Called back by the sink while it takes a batch: the write under way covers the queue.
        return;
    }
    m_writing = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{m_writing};
    const auto before = static_cast<int64_t>(m_queue.size());
    switch (m_mode) {
    case WriteMode::File:
        writeFile();
        if (m_keepRunTimeSink) {
            writeLogWriter();
        }
        break;
    case WriteMode::LogWriter:
        writeLogWriter();
        break;
    case WriteMode::None:
        break;
    }
    int64_t dropped = 0;
    {
        std::lock_guard lock(m_counterMutex);
        m_writeQueueSize += static_cast<int64_t>(m_queue.size()) - before;
        dropped = m_dropped - m_droppedReported;
    }
    if (dropped > 0) {
        m_droppedReported += dropped;
        const std::string text = Vorn::format("PlatformLog: queue full, records dropped | count=%" PRId64, dropped);
        reportError(text);
        // Also on the console (standard error in service mode, the journal): without an event log
        // (a container has no syslog) nobody would hear of it.
        showOwnReport(Level::Warning, text);
    }
}

void PlatformLog::writeFile()
{
    const std::shared_ptr<Vorn::Log::LogFile> file = m_fileLog;
    if (!file) {
        if (m_queue.size() > m_writtenCount) {
            {
                std::lock_guard lock(m_counterMutex);
                m_lost += static_cast<int64_t>(m_queue.size() - m_writtenCount);
            }
            tellFileFailureOnce(m_fileOpenError);
        }
        m_writtenCount = m_queue.size();
        return;
    }
    Vorn::Log::ThreadContext context;
    for (size_t i = m_writtenCount; i < m_queue.size(); ++i) {
        const LogRecord& record = m_queue[i];
        context.m_context = record.context;
        context.m_subsystem = record.subsystem;
        try {
            // The file takes the name as a C string, and shows its control characters itself: a
            // NUL is shown, not the end of the name.
            const std::string filename = record.filename.find('\0') == std::string::npos
                                             ? record.filename
                                             : Vorn::Log::visibleText(record.filename);
            file->log(record.level, record.message, record.data, record.dataType,
                      filename.empty() ? nullptr : filename.c_str(), record.line);
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(m_counterMutex);
                ++m_lost;
            }
            tellFileFailureOnce(e.what());
        }
    }
    m_writtenCount = m_queue.size();
}

void PlatformLog::tellFileFailureOnce(const std::string& error)
{
    // The stop opens the boot's file again: a disk that was full at the boot is told about once.
    if (m_fileFailureToldFor == m_fileLogPath) {
        return;
    }
    m_fileFailureToldFor = m_fileLogPath;
    const std::string text = Vorn::format("PlatformLog: The log file can not be written; its records are lost | "
                                          "file=%s | error=%s",
                                          m_fileLogPath.c_str(), error.c_str());
    std::fprintf(m_errorOutput, "%s\n", text.c_str());
    std::fflush(m_errorOutput);
    reportError(text);
}

void PlatformLog::writeWithoutWriter(const std::vector<LogRecord>& records)
{
    if (!m_plainOutputWithoutWriter) {
        return;
    }
    for (const LogRecord& record : records) {
        try {
            m_console.writePlain(record);
        } catch (const std::exception& e) {
            reportError(e.what());
        }
    }
}

bool PlatformLog::writerTakesRecords(LogWriterThread& writer, size_t adding)
{
    const auto now = m_time->steadyTime();
    const uint64_t ended = writer.callsEnded();
    const size_t waiting = writer.waitingRecords();
    const bool moved = ended != m_writerCallsSeen;
    m_writerCallsSeen = ended;
    if (m_writerStuck) {
        if (!moved) {
            return false;
        }
        m_writerStuck = false;
        m_writerProgressAt = now;
        const std::string text = Vorn::format("PlatformLog: The log writer takes records again | writer=%s | "
                                              "recordsSentElsewhere=%" PRId64,
                                              writer.name().c_str(), m_bypassed);
        std::fprintf(m_errorOutput, "%s\n", text.c_str());
        std::fflush(m_errorOutput);
        reportError(text);
        return true;
    }
    if (moved || (waiting == 0 && !writer.busy())) {
        m_writerProgressAt = now;
    }
    if (waiting + adding <= writerWaitingLimit &&
        (waiting + adding == 0 || now - m_writerProgressAt < writerStuckAfter)) {
        return true;
    }
    // What waits for it goes on as without a writer, in order, ahead of what comes now; memory
    // stays bounded and nothing handed to it is lost if it never returns.
    m_writerStuck = true;
    std::vector<LogRecord> waited = writer.takeBack();
    m_bypassed = static_cast<int64_t>(waited.size());
    writeWithoutWriter(waited);
    const std::string text =
        Vorn::format("PlatformLog: The log writer has taken no records for a while; records go on as without a log "
                     "writer until it takes them again | writer=%s | waitingRecords=%zu | takingForMs=%lld",
                     writer.name().c_str(), waited.size(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - m_writerProgressAt).count()));
    std::fprintf(m_errorOutput, "%s\n", text.c_str());
    std::fflush(m_errorOutput);
    reportError(text);
    return false;
}

void PlatformLog::writeLogWriter()
{
    // A writer that switches the mode from inside writeLog must not go away under its own call.
    const std::shared_ptr<LogWriterThread> writer = m_writer;
    if (!writer || !writerTakesRecords(*writer, m_queue.size())) {
        if (writer) {
            m_bypassed += static_cast<int64_t>(m_queue.size());
        }
        writeWithoutWriter(std::vector<LogRecord>(m_queue.begin(), m_queue.end()));
    } else {
        for (size_t first = 0; first < m_queue.size(); first += batchSize) {
            Vorn::Json::Array messages;
            const size_t end = std::min(m_queue.size(), first + batchSize);
            bool echoesOnly = true;
            for (size_t i = first; i < end; ++i) {
                messages.addJson(recordJson(m_queue[i]));
                echoesOnly = echoesOnly && m_queue[i].duringWrite;
            }
            writer->post(Vorn::Json::Object().addJson("messages", messages.toJson()).toJson(),
                         std::vector<LogRecord>(m_queue.begin() + static_cast<long>(first),
                                                m_queue.begin() + static_cast<long>(end)),
                         echoesOnly);
        }
    }
    m_queue.clear();
    m_queueBytes = 0;
    m_writtenCount = 0;
}

void PlatformLog::reportError(const std::string& text)
{
    if (m_eventLog) {
        Vorn::Log::ThreadContext context(logSubsystem);
        m_eventLog->error(text);
    }
}

void PlatformLog::addSubsystem(int id, const std::string& name, const Vorn::Platform::Operation& where)
{
    if (name.empty()) {
        runOnLogThread([this, id] { m_console.removeSubsystemName(id); });
        Vorn::Platform::Budget::Share given;
        Vorn::MutexLock lock(m_namedMutex);
        if (const auto found = m_named.find(id); found != m_named.end()) {
            given = std::move(found->second);
            m_named.erase(found);
        }
        return;
    }
    // A new name for one already named is always taken; a new one takes its namer's place first,
    // so that two never both fit in the last place.
    Vorn::Platform::Budget::Share share;
    {
        Vorn::MutexLock lock(m_namedMutex);
        if (!m_named.contains(id)) {
            share = m_subsystemNames->take(where);
        }
    }
    runOnLogThread([this, id, &name] { m_console.setSubsystemName(id, name); });
    if (share.holds()) {
        Vorn::MutexLock lock(m_namedMutex);
        m_named.try_emplace(id, std::move(share));
    }
}

std::shared_ptr<Vorn::Log::LogFile> PlatformLog::openLogFile(const std::string& filename)
{
    if (levelEnabled(Level::Debug)) {
        debug(Vorn::format("PlatformLog: Logging into file | filename=%s", filename.c_str()));
    }
    auto file = std::make_shared<Vorn::Log::LogFile>(filename);
    file->setMinimalLevel(Level::Trace);
    return file;
}

void PlatformLog::fileLogMode(const std::string& filename)
{
    switchToFile(openLogFile(filename), filename, {}, false);
}

bool PlatformLog::levelEnabled(Level level) const
{
    return m_shutdownBegun.load() || ILog::levelEnabled(level);
}

void PlatformLog::shutdownLogMode(const std::string& filename)
{
    m_shutdownBegun = true;
    std::shared_ptr<Vorn::Log::LogFile> file;
    std::string openError;
    try {
        file = openLogFile(filename);
    } catch (const std::exception& e) {
        openError = e.what();
    }
    switchToFile(std::move(file), filename, openError, true);
}

void PlatformLog::switchToFile(std::shared_ptr<Vorn::Log::LogFile> file, const std::string& path,
                               const std::string& openError, bool keepRunTimeSink)
{
    runOnLogThread([this, file = std::move(file), path, openError, keepRunTimeSink]() mutable {
        writeLog();
        m_writtenCount = 0;
        if (!keepRunTimeSink) {
            m_writer.reset();
        }
        m_keepRunTimeSink = keepRunTimeSink;
        m_fileLog = std::move(file);
        m_fileLogPath = path;
        m_fileOpenError = openError;
        m_mode = WriteMode::File;
    });
}

std::thread::id PlatformLog::releaseLogWriter(std::chrono::milliseconds limit)
{
    std::shared_ptr<LogWriterThread> writer;
    runOnLogThread([this, &writer] {
        writeLog();
        writer = std::move(m_writer);
        m_writer.reset();
    });
    if (writer && !writer->waitIdle(limit)) {
        // What it never took goes on as without a writer (the run-time part of it is nowhere else).
        runOnLogThread([this, waited = writer->takeBack()] { writeWithoutWriter(waited); });
        writer->abandon();
        const std::string text =
            Vorn::format("PlatformLog: The log writer did not take the log within the stop limit and is left "
                         "behind; the shutdown log file holds the records | writer=%s | limitMs=%lld",
                         writer->name().c_str(), static_cast<long long>(limit.count()));
        std::fprintf(m_errorOutput, "%s\n", text.c_str());
        std::fflush(m_errorOutput);
        reportError(text);
        return writer->threadId();
    }
    return {};
}

void PlatformLog::logWriterServiceMode(std::shared_ptr<LogWriter> writer)
{
    if (levelEnabled(Level::Debug)) {
        debug(writer ? Vorn::format("PlatformLog: Using the LogWriter service | reference=%s", writer->name().c_str())
                     : std::string(
                           "PlatformLog: There is no LogWriter service. Log will be written to the console only."));
    }
    auto thread =
        writer ? std::make_shared<LogWriterThread>(std::move(writer), m_writerCall, m_eventLog, logSubsystem) : nullptr;
    std::shared_ptr<LogWriterThread> previous;
    runOnLogThread([this, &thread, &previous]() mutable {
        writeLog();
        m_fileLog.reset();
        previous = std::move(m_writer);
        m_writer = std::move(thread);
        m_writerStuck = false;
        m_writerCallsSeen = 0;
        m_writerProgressAt = m_time->steadyTime();
        m_bypassed = 0;
        m_keepRunTimeSink = false;
        m_mode = WriteMode::LogWriter;
    });
    // The writer replaced takes what it was handed, off the log's thread.
    previous.reset();
}

void PlatformLog::errorAlsoToStandardOutput(const std::string& message, Vorn::SourceLocation location)
{
    // Shortened as ILog::write does (a program without the host's definition keeps the path).
    // Weak: null in a program that links this without the host's definition, whatever the
    // compiler concludes from the definition it may see in the same unit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress"
    const char* file = Vorn::Log::relativeSourceFile != nullptr ? Vorn::Log::relativeSourceFile(location.file_name())
                                                                : location.file_name();
#pragma GCC diagnostic pop
    const int line = static_cast<int>(location.line());
    log(Level::Error, message, {}, Vorn::Log::DataType::None, file, line);
    if (!m_plainOutputWithoutWriter) {
        return;
    }
    LogRecord record;
    record.timestamp = ticksNow();
    record.level = Level::Error;
    record.message = validUtf8(message);
    record.filename = file != nullptr ? file : "";
    record.line = line;
    if (const Vorn::Log::ThreadContext* context = Vorn::Log::ThreadContext::instance()) {
        record.subsystem = context->m_subsystem;
        record.context = validUtf8(context->m_context);
    }
    runOnLogThread([this, &record] {
        // With a run-time sink and no writer taking the records, the record reaches standard
        // output with the others; a writer's records do not.
        if ((m_mode == WriteMode::LogWriter || m_keepRunTimeSink) && (!m_writer || m_writerStuck)) {
            return;
        }
        try {
            m_console.writePlain(record);
        } catch (const std::exception& e) {
            reportError(e.what());
        }
    });
}

std::future<void> PlatformLog::flush()
{
    if (std::this_thread::get_id() == m_logThread) {
        std::promise<void> done;
        writeLog();
        done.set_value();
        return done.get_future();
    }
    auto written = m_active->async([this] {
        writeLog();
        // A stuck writer is not waited for: what it has not taken went on without it.
        return m_writerStuck ? nullptr : m_writer;
    });
    return std::async(std::launch::deferred, [written = std::move(written)]() mutable {
        if (const std::shared_ptr<LogWriterThread> writer = written.get()) {
            writer->waitIdle(std::chrono::hours(24 * 365));
        }
    });
}

PlatformLog::Metrics PlatformLog::metrics()
{
    std::lock_guard lock(m_counterMutex);
    const auto now = m_time->steadyTime();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_rateWindowStart).count();
    if (elapsed >= 2) {
        m_messagesPerSecond = m_rateCount / elapsed;
        m_rateCount = 0;
        m_rateWindowStart += std::chrono::seconds(elapsed);
    }
    return Metrics{m_writeQueueSize, m_messageCount, m_messagesPerSecond};
}

int64_t PlatformLog::droppedCount() const
{
    std::lock_guard lock(m_counterMutex);
    return m_dropped;
}

int64_t PlatformLog::lostCount() const
{
    std::lock_guard lock(m_counterMutex);
    return m_lost;
}

} // namespace VornPlatform::PlatformLog
