#pragma once

#include <cstddef>
#include <cstdio>

namespace VornPlatform::PlatformLog {

/// How the platform log is set up.
struct Config {
    /// Echo Info and more severe records to the console (off in service mode).
    bool consoleOutput = true;
    /// While no log-writer service takes the records after the boot, Info and more severe ones go
    /// to the console as plain lines, one a record (service mode: standard output is the journal).
    bool plainOutputWithoutWriter = false;
    /// Where the console echo goes.
    std::FILE* console = stdout;
    /// Where a failure of the log file itself is told (besides the event log).
    std::FILE* errors = stderr;
    /// Most records the queue keeps; beyond it the oldest go.
    size_t maxQueueSize = 100000;
    /// Most bytes (LogRecord::bytes) of records waiting for the log's thread, and again of the
    /// queue: a flood of long lines against a slow console drops records instead of filling memory
    /// and a stop that drains it for minutes. Past it, a new record that would wait is dropped; the
    /// queue drops its oldest as past maxQueueSize.
    size_t maxQueueBytes = 64 * 1024 * 1024;
};

} // namespace VornPlatform::PlatformLog
