#include <Vorn/Format.h>
#include <Vorn/DateTime.h>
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text += format("%s\t%s\t%s\n", time.c_str(), name.c_str(), message.c_str());
    if (!data.empty()) {
        m_text += "Data:\n";
        m_text += data;
        m_text += "\n";
    }
    if (levelGreater(level, m_maxUsedLevel)) {
        m_maxUsedLevel = level;
    }
}

std::string LogString::get()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

std::string LogString::getAndClear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = std::move(m_text);
    m_text.clear();
    m_maxUsedLevel = Level::Trace;
    return text;
}

void LogString::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
    m_maxUsedLevel = Level::Trace;
}

Level LogString::maxUsedLevel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxUsedLevel;
}

} // namespace Vorn::Log
