/*
 * Writes the message of each enabled record to standard output as one line, with a colour
 * attribute chosen by level. Error and critical records are prefixed with their upper-case level
 * name, and file, line and data are ignored.
 */
#include <Vorn/Console/AnsiColor.h>
#include <Vorn/Log/LogStdOut.h>
#include <Vorn/Strings.h>

#include <cstdio>

namespace Vorn::Log {

LogStdOut::LogStdOut() = default;
LogStdOut::~LogStdOut() = default;

void LogStdOut::log(Level level, const std::string& message, const std::string&, DataType, const char*, int)
{
    if (!levelEnabled(level)) {
        return;
    }
    int attribute = -1; // unchanged
    std::string text;
    switch (level) {
    case Level::Warning:
        attribute = 13;
        break;
    case Level::Error:
    case Level::Critical: {
        attribute = 12;
        text = toUpper(levelName(level)) + ": ";
        break;
    }
    case Level::Notice:
    case Level::Debug:
    case Level::Trace:
        attribute = 8;
        break;
    default:
        break;
    }
    text += message;
    text += '\n';
    // Setting the attribute, writing the line and resetting to attribute 7 all happen under one
    // lock, so records from several threads cannot mix their colours or text.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (attribute >= 0) {
        Console::AnsiColor::set(stdout, static_cast<uint16_t>(attribute));
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    Console::AnsiColor::set(stdout, 7);
    std::fflush(stdout);
}

} // namespace Vorn::Log
