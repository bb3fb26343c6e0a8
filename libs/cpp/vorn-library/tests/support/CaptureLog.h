#pragma once

// A log that keeps every record in memory, for tests that check what was logged.

#include <Vorn/Log/ILog.h>

#include <mutex>
#include <string>
#include <vector>

namespace Vorn::Test {

class CaptureLog : public Vorn::Log::ILog {
public:
    struct Record {
        Vorn::Log::Level level;
        std::string message;
        std::string data;
    };

    void log(Vorn::Log::Level level, const std::string& message, const std::string& data, Vorn::Log::DataType,
             const char*, int) override
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(Record{level, message, data});
    }

    /// Every message so far, one a line, and forgets them.
    std::string getAndClear()
    {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (const Record& r : m_records)
            text += r.message + (r.data.empty() ? "" : " " + r.data) + "\n";
        m_records.clear();
        return text;
    }

    std::vector<Record> records()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

} // namespace Vorn::Test
