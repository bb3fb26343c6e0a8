/*
 * Writes log records to syslog under a per-instance source name. It keeps only the level and the
 * message and drops data, data type, file and line. A process-wide mutex serialises openlog and
 * syslog, because the ident that openlog keeps is shared by every SystemLog instance.
 */
#include <VornPlatform/PlatformLog/SystemLog.h>

#include <mutex>
#include <set>
#include <syslog.h>

namespace VornPlatform::PlatformLog {

namespace {

// openlog keeps the ident pointer and is process-wide: idents live as long as the process.
std::mutex& syslogMutex()
{
    static std::mutex mutex;
    return mutex;
}

const char* keptIdent(const std::string& source)
{
    // The set is never freed, so ident pointers given to openlog stay valid even during static
    // destruction. Inserting a source that is already present returns the existing element, so one
    // source always maps to the same pointer.
    static std::set<std::string>* idents = new std::set<std::string>;
    return idents->insert(source).first->c_str();
}

int priorityOf(Vorn::Log::Level level)
{
    switch (level) {
    case Vorn::Log::Level::Critical:
    // Critical has no syslog level of its own and goes out as LOG_ERR, the same as Error.
    case Vorn::Log::Level::Error: return LOG_ERR;
    case Vorn::Log::Level::Warning: return LOG_WARNING;
    case Vorn::Log::Level::Info: return LOG_INFO;
    case Vorn::Log::Level::Notice: return LOG_NOTICE;
    default: return LOG_DEBUG;
    }
}

} // namespace

SystemLog::SystemLog(std::string source) : m_source(std::move(source)) {}

void SystemLog::log(Vorn::Log::Level level, const std::string& message, const std::string&, Vorn::Log::DataType,
                    const char*, int)
{
    // Empty messages are dropped before the mutex is taken.
    if (message.empty() || !levelEnabled(level)) {
        return;
    }
    // openlog runs again only when a different source logs after another one. Comparing pointers
    // is enough because keptIdent returns one pointer per text.
    static const char* lastIdent = nullptr;
    std::lock_guard lock(syslogMutex());
    const char* ident = keptIdent(m_source);
    if (ident != lastIdent) {
        ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_USER);
        lastIdent = ident;
    }
    ::syslog(priorityOf(level), "%s", message.c_str());
}

} // namespace VornPlatform::PlatformLog
