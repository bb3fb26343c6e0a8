#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <VornPlatform/PlatformLog/LogRecord.h>

namespace Vorn {
class TimeSource;
}

namespace VornPlatform::PlatformLog {

/// The console echo of the platform log: Info and more severe records, one coloured line each,
/// with Info records throttled when they flood the console. Used on the log thread only.
class ConsoleWriter {
public:
    static constexpr int64_t throttleThreshold = 2; ///< records per second
    static constexpr int64_t throttleWindow = 3;    ///< seconds

    /// `time` measures the throttle's windows (the system's clock unless given).
    explicit ConsoleWriter(std::FILE* out, std::shared_ptr<Vorn::TimeSource> time = nullptr);

    void write(const LogRecord& record);
    void setSubsystemName(int id, const std::string& name) { m_subsystems[id] = name; }
    /// The subsystem is written by its number again, as one never named.
    void removeSubsystemName(int id) { m_subsystems.erase(id); }
    bool hasSubsystemName(int id) const { return m_subsystems.contains(id); }
    size_t subsystemNames() const { return m_subsystems.size(); }
    /// Off: every record is printed from now on (the lines of a stop are few and must all show).
    void setThrottled(bool throttled) { m_throttleOn = throttled; }
    /// The record as one plain line (no colours, no throttle), when it is Info or more severe.
    void writePlain(const LogRecord& record);
    /// Ends the notice of records held back, with their count, when one is open.
    void close();
    /// The line printed for a record, without colours.
    std::string formatLine(const LogRecord& record) const;

private:
    /// True when the record may be printed; otherwise it updates the throttle notice.
    bool pass(const LogRecord& record);
    void print(const std::string& text);

    std::FILE* m_out;
    bool m_terminal;
    std::shared_ptr<Vorn::TimeSource> m_time;
    std::chrono::steady_clock::time_point m_windowStart;
    int64_t m_windowCount = 0;
    int64_t m_rate = 0;
    int64_t m_throttled = 0;
    bool m_throttleOn = true;
    std::unordered_map<int, std::string> m_subsystems;
};

} // namespace VornPlatform::PlatformLog
