#pragma once

#include <Vorn/Exception.h>
#include <Vorn/Export.h>
#include <Vorn/Log/DataType.h>
#include <Vorn/Log/Level.h>
#include <Vorn/Log/LoggingRootDirectory.h>

#include <atomic>
#include <string>

// The caller-location calls are copied into every module that uses them (hidden), so each one
// shortens its file names by its own root and never by another module's.
#define VORN_LOG_CALLER_COPY __attribute__((visibility("hidden")))

namespace Vorn::Log {

/// `file` as this module shortens it, or unchanged in a module that defines no short form.
VORN_LOG_CALLER_COPY inline const char* shortSourceFile(const char* file)
{
    return relativeSourceFile != nullptr ? relativeSourceFile(file) : file;
}

/// The logging interface every component receives as a shared pointer.
/// Thread-safe: the minimal level may change while other threads log.
class VORN_API ILog {
public:
    ILog() = default;
    virtual ~ILog();

    ILog(const ILog&) = delete;
    ILog& operator=(const ILog&) = delete;

    /// True when the level equals the minimal level or is more severe.
    virtual bool levelEnabled(Level level) const;

    /// Writes one record; each log decides itself whether it checks the level.
    virtual void log(Level level, const std::string& message, const std::string& data, DataType dataType,
                     const char* file, int line) = 0;

    Level minimalLevel() const { return m_minimalLevel.load(std::memory_order_relaxed); }
    void setMinimalLevel(Level level) { m_minimalLevel.exchange(level); }

    /// Writes one record with the caller's file and line: the file as the caller's module shortens
    /// it, or the compiler's path in a module that defines no short form. Not virtual (a log
    /// implements `log`); not checking the level, as the shorthands below.
    VORN_LOG_CALLER_COPY void write(Level level, const std::string& message, const std::string& data = {},
                                    DataType dataType = DataType::None,
                                    SourceLocation location = SourceLocation::current())
    {
        log(level, message, data, dataType, shortSourceFile(location.file_name()), static_cast<int>(location.line()));
    }

    // Shorthands: they call log with their level and the caller's file and line, and do not check
    // the level. Callers building an expensive message ask levelEnabled first. The overloads
    // taking a file and a line keep callers that pass their own compiling.
    VORN_LOG_CALLER_COPY void critical(const std::string& message, const std::string& data = {},
                                       DataType dataType = DataType::None,
                                       SourceLocation location = SourceLocation::current())
    {
        write(Level::Critical, message, data, dataType, location);
    }
    void critical(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Critical, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void error(const std::string& message, const std::string& data = {},
                                    DataType dataType = DataType::None,
                                    SourceLocation location = SourceLocation::current())
    {
        write(Level::Error, message, data, dataType, location);
    }
    void error(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Error, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void warning(const std::string& message, const std::string& data = {},
                                      DataType dataType = DataType::None,
                                      SourceLocation location = SourceLocation::current())
    {
        write(Level::Warning, message, data, dataType, location);
    }
    void warning(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Warning, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void notice(const std::string& message, const std::string& data = {},
                                     DataType dataType = DataType::None,
                                     SourceLocation location = SourceLocation::current())
    {
        write(Level::Notice, message, data, dataType, location);
    }
    void notice(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Notice, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void info(const std::string& message, const std::string& data = {},
                                   DataType dataType = DataType::None,
                                   SourceLocation location = SourceLocation::current())
    {
        write(Level::Info, message, data, dataType, location);
    }
    void info(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Info, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void debug(const std::string& message, const std::string& data = {},
                                    DataType dataType = DataType::None,
                                    SourceLocation location = SourceLocation::current())
    {
        write(Level::Debug, message, data, dataType, location);
    }
    void debug(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Debug, message, data, dataType, file, line);
    }
    VORN_LOG_CALLER_COPY void trace(const std::string& message, const std::string& data = {},
                                    DataType dataType = DataType::None,
                                    SourceLocation location = SourceLocation::current())
    {
        write(Level::Trace, message, data, dataType, location);
    }
    void trace(const std::string& message, const std::string& data, DataType dataType, const char* file, int line)
    {
        log(Level::Trace, message, data, dataType, file, line);
    }

private:
    std::atomic<Level> m_minimalLevel{Level::Trace};
};

/// "file <path> (<line>)" of the caller, the path shortened as in a log record: how work handed to
/// a thread names where it was started, since that name reaches records about the work.
VORN_LOG_CALLER_COPY inline std::string callerWhere(SourceLocation location = SourceLocation::current())
{
    return "file " + std::string(shortSourceFile(location.file_name())) + " (" + std::to_string(location.line()) + ")";
}

} // namespace Vorn::Log
