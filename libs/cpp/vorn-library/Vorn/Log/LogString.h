#pragma once

#include <Vorn/Log/ILog.h>
#include <mutex>

namespace Vorn::Log {

/// Collects records in memory ("time TAB level TAB message"), remembering the most severe level.
/// Thread-safe.
class VORN_API LogString : public ILog {
public:
    LogString();
    ~LogString() override;

    void log(Level level, const std::string& message, const std::string& data, DataType dataType, const char* file,
             int line) override;

    std::string get();
    std::string getAndClear();
    void clear();
    Level maxUsedLevel();
    static const std::string& lineSeparator() { return m_lineSeparator; }

private:
    static const std::string m_lineSeparator;
    std::mutex m_mutex;
    std::string m_text;
    Level m_maxUsedLevel = Level::Trace;
};

} // namespace Vorn::Log
