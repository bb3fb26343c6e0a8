#include <Vorn/Log/EventLog.h>

#include <Vorn/DateTime.h>
#include <Vorn/Format.h>
#include <Vorn/Log/JournalExport.h>

#include <syslog.h>

#include <set>

namespace Vorn::Log {

EventLog::EventLog() : EventLog(&EventLog::writeToSyslog) {}

EventLog::EventLog(Writer writer) : m_writer(std::move(writer)) {}

EventLog::~EventLog() = default;

void EventLog::setEventSource(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_source = name;
}

std::string EventLog::eventSource()
{
    std::lock_guard lock(m_mutex);
    return m_source;
}

void EventLog::report(Type type, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    try {
        m_writer(m_source, type, text);
    } catch (const std::exception&) {
        // A failed event write is not reported further: this log is where failures go.
    }
}

void EventLog::log(Level level, const std::string& message, const std::string& data, DataType, const char* file,
                   int line)
{
    const std::string name(levelName(level));
    const std::string text = format("TYPE: %s\n\nMESSAGE: %s\n\nFILE: %s (%d)\n\nDATA:\n%s", name.c_str(),
                                    message.c_str(), file != nullptr ? file : "n/a", line, data.c_str());
    Type type = Type::Information;
    if (level == Level::Warning)
        type = Type::Warning;
    else if (level == Level::Error || level == Level::Critical)
        type = Type::Error;
    report(type, text);
}

bool EventLog::exportEvents(const std::string& channel, const Vorn::DateTime& from, const Vorn::DateTime& to,
                            const std::string& targetFile)
{
    return JournalExport().exportEvents(channel, from, to, targetFile);
}

void EventLog::writeToSyslog(const std::string& source, Type type, const std::string& text)
{
    // openlog keeps the ident pointer and is process-wide: one lock for every EventLog, idents
    // kept for the life of the process (never destroyed, so a write during exit still finds its
    // ident), and openlog only when the ident changes.
    static auto& mutex = *new std::mutex;
    static auto& idents = *new std::set<std::string>;
    static const std::string* current = nullptr;
    int priority = LOG_INFO;
    if (type == Type::Error)
        priority = LOG_ERR;
    else if (type == Type::Warning)
        priority = LOG_WARNING;
    std::lock_guard lock(mutex);
    const std::string* ident = &*idents.insert(source).first;
    if (ident != current) {
        ::openlog(ident->c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
        current = ident;
    }
    ::syslog(LOG_USER | priority, "%s", text.c_str());
}

} // namespace Vorn::Log
