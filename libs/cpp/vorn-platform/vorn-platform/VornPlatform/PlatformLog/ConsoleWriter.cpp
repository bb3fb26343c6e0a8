#include <Vorn/Console/AnsiColor.h>
#include <Vorn/DateTime.h>
#include <Vorn/Format.h>
#include <Vorn/Log/VisibleText.h>
#include <Vorn/Strings.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/PlatformLog/ConsoleWriter.h>

#include <algorithm>
#include <unistd.h>

namespace VornPlatform::PlatformLog {

using Vorn::Console::AnsiColor;
using Vorn::Log::Level;

ConsoleWriter::ConsoleWriter(std::FILE* out, std::shared_ptr<Vorn::TimeSource> time)
    : m_out(out), m_terminal(AnsiColor::isTerminal(out)), m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_windowStart(m_time->steadyTime())
{
    m_subsystems[0] = "General";
    m_subsystems[1000] = "Log";
}

std::string ConsoleWriter::formatLine(const LogRecord& record) const
{
    const auto point =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(record.timestamp * 100)));
    const std::string time = Vorn::DateTime(point, false).format("H:m:S");
    const std::string level = Vorn::toUpper(Vorn::Log::levelName(record.level));
    const auto found = m_subsystems.find(record.subsystem);
    const std::string subsystem =
        found != m_subsystems.end() ? found->second : Vorn::format("Subsystem %d", record.subsystem);
    // One line a record, shown as it was logged: a reader takes each line for a record of its own,
    // and the operator's terminal must not act on what a record carries. The fields are split at
    // " | ": the message alone may hold one (the "Sentence | key=value" of every message), every
    // other field writes a bar as "\|". So the first four bars end the time, level, subsystem and
    // context, the last two begin the source and the data (written even when empty, so that
    // neither can pass for the other), and what lies between is the message. The data comes last,
    // as in the log file: without a log writer the console is the only place a run-time record goes.
    // Each field is escaped, backslashes doubled, so that it reads back as the record's own text.
    return Vorn::format(
        "%s | %-8s | %-12s | %s | %s | %s(%d) |%s%s\n", time.c_str(), level.c_str(),
        Vorn::Log::escapedField(subsystem, true).c_str(), Vorn::Log::escapedField(record.context, true).c_str(),
        Vorn::Log::escapedField(record.message, false).c_str(), Vorn::Log::escapedField(record.filename, true).c_str(),
        record.line, record.data.empty() ? "" : " ", Vorn::Log::escapedField(record.data, true).c_str());
}

void ConsoleWriter::write(const LogRecord& record)
{
    if (!Vorn::Log::levelGreater(record.level, Level::Notice)) {
        return;
    }
    ++m_windowCount;
    if (!pass(record)) {
        return;
    }
    switch (record.level) {
    case Level::Warning:
        AnsiColor::set(m_out, 13);
        break;
    case Level::Error:
    case Level::Critical:
        AnsiColor::set(m_out, 12);
        break;
    default:
        break;
    }
    print(formatLine(record));
    AnsiColor::set(m_out, 7);
    std::fflush(m_out);
}

void ConsoleWriter::writePlain(const LogRecord& record)
{
    if (!Vorn::Log::levelGreater(record.level, Level::Notice)) {
        return;
    }
    print(formatLine(record));
    std::fflush(m_out);
}

bool ConsoleWriter::pass(const LogRecord& record)
{
    const auto now = m_time->steadyTime();
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_windowStart).count();
    if (elapsed > throttleWindow) {
        m_rate = m_windowCount / elapsed;
        m_windowStart = now;
        m_windowCount = 0;
    }
    if (!m_throttleOn || Vorn::Log::levelGreater(record.level, Level::Info) || m_rate <= throttleThreshold) {
        close();
        return true;
    }
    AnsiColor::set(m_out, 30);
    if (m_throttled == 0) {
        print("Too many records. Records throttled: ");
    }
    ++m_throttled;
    if (m_terminal) {
        const std::string count = std::to_string(m_throttled);
        print(count + Vorn::format("\x1b[%zuD", count.size()));
    }
    AnsiColor::set(m_out, 7);
    std::fflush(m_out);
    return false;
}

void ConsoleWriter::close()
{
    if (m_throttled == 0) {
        return;
    }
    // Off a terminal the count could not be rewritten in place: write where it ended.
    print(m_terminal ? "\n" : std::to_string(m_throttled) + "\n");
    std::fflush(m_out);
    m_throttled = 0;
}

void ConsoleWriter::print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), m_out);
}

} // namespace VornPlatform::PlatformLog
