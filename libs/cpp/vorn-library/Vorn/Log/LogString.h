#pragma once

#include <cstddef>
#include <mutex>
#include <Vorn/Log/ILog.h>

namespace Vorn::Log {

/// Collects records in memory ("time TAB level TAB message"), remembering the most severe level,
/// up to an optional size: records beyond it are only counted, and the text ends with a line that
/// says how many were dropped. Thread-safe.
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
    /// The most bytes of text kept; 0: no limit. A log fed by a peer (one line per command) must
    /// not grow for as long as the peer goes on.
    void setMaxSize(size_t bytes);
    static const std::string& lineSeparator() { return m_lineSeparator; }

private:
    std::string textWithDropped() const; // under m_mutex

    static const std::string m_lineSeparator;
    std::mutex m_mutex;
    std::string m_text;
    size_t m_maxSize = 0;
    size_t m_dropped = 0; // records not kept since the last clear
    Level m_maxUsedLevel = Level::Trace;
};

} // namespace Vorn::Log
