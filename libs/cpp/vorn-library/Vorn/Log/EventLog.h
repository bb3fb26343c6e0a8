#pragma once

#include <Vorn/Log/ILog.h>

#include <functional>
#include <mutex>
#include <string>

namespace Vorn {
class DateTime;
}

namespace Vorn::Log {

/// Writes log records to the system log (syslog, facility user) under an event source name,
/// and exports a channel's critical, error and warning events from the systemd journal.
/// It does not filter by level; put a LevelFilter in front of it for that.
/// Thread-safe: records from several threads are serialised.
class VORN_API EventLog : public ILog {
public:
    enum class Type : int32_t {
        Error = 1,
        Warning = 2,
        Information = 4,
    };
    /// Delivers one event; the default sends it to syslog.
    using Writer = std::function<void(const std::string& source, Type type, const std::string& text)>;

    EventLog();
    /// Sends events to the given writer instead of syslog.
    explicit EventLog(Writer writer);
    ~EventLog() override;

    /// Events after this one carry the new source name.
    void setEventSource(const std::string& name);
    std::string eventSource();

    /// Writes one event; a failed write is ignored.
    void report(Type type, const std::string& text);

    /// Reports every record as "TYPE: %s\n\nMESSAGE: %s\n\nFILE: %s (%d)\n\nDATA:\n%s":
    /// Warning as a warning, Error and Critical as errors, the rest as information.
    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

    /// Writes the channel's critical, error and warning events created from `from` to `to`
    /// (both UTC, both included) to `targetFile` in the journal export format. "Application"
    /// is what this class writes, "System" the whole journal, any other name an event source.
    /// False, and no file, when there is no such event or no journal to read.
    bool exportEvents(const std::string& channel, const Vorn::DateTime& from, const Vorn::DateTime& to,
                      const std::string& targetFile);

    /// The default writer: syslog with the source as its ident.
    static void writeToSyslog(const std::string& source, Type type, const std::string& text);

private:
    std::mutex m_mutex;
    std::string m_source = "Application";
    Writer m_writer;
};

} // namespace Vorn::Log
