/*
 * Collects enabled records in memory as time, level and message lines, with any data following a
 * "Data:" header, and keeps the most severe level seen. Once a set size limit would be passed,
 * records are only counted until the next clear, and readers get a closing warning line with the
 * count.
 */
#include <Vorn/DateTime.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>

namespace Vorn::Log {

const std::string LogString::m_lineSeparator = "\n";

LogString::LogString() = default;
LogString::~LogString() = default;

void LogString::log(Level level, const std::string& message, const std::string& data, DataType, const char*, int)
{
    if (!levelEnabled(level)) {
        return;
    }
    const std::string time = DateTime::now().format("Y-M-D H:m:S");
    const std::string name(levelName(level));
    std::string record = format("%s\t%s\t%s\n", time.c_str(), name.c_str(), message.c_str());
    if (!data.empty()) {
        record += "Data:\n";
        record += data;
        record += "\n";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A dropped record still counts for the level: a warning beyond the limit is a warning.
    if (levelGreater(level, m_maxUsedLevel)) {
        m_maxUsedLevel = level;
    }
    // Dropping continues once it has started, even for records that would fit, so the kept text
    // has no gaps. For example, with a limit of 100 and 90 bytes kept, a 20-byte record is
    // dropped, and a later 5-byte record is dropped too.
    if (m_maxSize > 0 && (m_dropped > 0 || m_text.size() + record.size() > m_maxSize)) {
        ++m_dropped;
        return;
    }
    m_text += record;
}

std::string LogString::textWithDropped() const
{
    if (m_dropped == 0) {
        return m_text;
    }
    return m_text + format("%s\t%s\tLog limit reached, records dropped | count=%zu | limit=%zu\n",
                           DateTime::now().format("Y-M-D H:m:S").c_str(),
                           std::string(levelName(Level::Warning)).c_str(), m_dropped, m_maxSize);
}

void LogString::setMaxSize(size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxSize = bytes;
}

std::string LogString::get()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return textWithDropped();
}

std::string LogString::getAndClear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without drops, the text is moved out instead of copied; the following clear makes sure
    // m_text is empty either way.
    std::string text = m_dropped > 0 ? textWithDropped() : std::move(m_text);
    m_text.clear();
    m_dropped = 0;
    m_maxUsedLevel = Level::Trace;
    return text;
}

void LogString::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
    m_dropped = 0;
    m_maxUsedLevel = Level::Trace;
}

Level LogString::maxUsedLevel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxUsedLevel;
}

} // namespace Vorn::Log
