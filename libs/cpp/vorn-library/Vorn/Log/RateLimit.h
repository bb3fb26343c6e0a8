#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <Vorn/Export.h>

namespace Vorn {
class TimeSource;
}

namespace Vorn::Log {

/// Bounds the log records of one kind that peers can cause (a reset, a bad frame, a client that
/// leaves mid-request): at most `lines` a `window`, the rest counted; the next record let through
/// says how many were left out (" | suppressed=N"), so a flood writes a few lines a second and a
/// record after it still appears. Thread-safe.
class VORN_API RateLimit {
public:
    explicit RateLimit(int lines = 10, std::chrono::milliseconds window = std::chrono::seconds(1),
                       std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~RateLimit();
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    /// The record to write now, with the count of those left out since the last one, or nothing
    /// when this one is left out.
    std::optional<std::string> admit(const std::string& message);

private:
    const int m_lines;
    const std::chrono::milliseconds m_window;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_windowStart{}; // under m_mutex
    int m_written = 0;                                     // in this window; under m_mutex
    int64_t m_suppressed = 0;                              // since the last record written; under m_mutex
};

} // namespace Vorn::Log
