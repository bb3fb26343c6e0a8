/*
 * Lets at most m_lines records through per window, measured with a TimeSource's steady time (the
 * real one when none is given). Refused records are counted so that the next admitted message can
 * report them.
 */
#include <Vorn/Format.h>
#include <Vorn/Log/RateLimit.h>
#include <Vorn/TimeSource.h>

#include <utility>

namespace Vorn::Log {

RateLimit::RateLimit(int lines, std::chrono::milliseconds window, std::shared_ptr<Vorn::TimeSource> time)
    : m_lines(lines), m_window(window), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

RateLimit::~RateLimit() = default;

std::optional<std::string> RateLimit::admit(const std::string& message)
{
    int64_t suppressed = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_time->steadyTime();
        // With nothing written yet, the window starts at this call. For example, at 10 lines a
        // second, calls 1 to 10 pass, and later ones are suppressed until a second after call 1.
        if (m_written == 0 || now - m_windowStart >= m_window) {
            m_windowStart = now;
            m_written = 0;
        }
        if (m_written >= m_lines) {
            ++m_suppressed;
            return std::nullopt;
        }
        ++m_written;
        suppressed = std::exchange(m_suppressed, 0);
    }
    if (suppressed == 0) {
        return message;
    }
    return format("%s | suppressed=%lld", message.c_str(), static_cast<long long>(suppressed));
}

} // namespace Vorn::Log
