#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <Vorn/Export.h>

namespace Vorn {

class DateTime;

/// Whether `elapsed` (a clock's difference, not negative) is longer than `limit`, for any limit:
/// the limit is never turned into the clock's nanoseconds, where one beyond about 292 years
/// would wrap round and seem short.
inline bool longerThan(std::chrono::nanoseconds elapsed, std::chrono::milliseconds limit)
{
    // The whole milliseconds first: a limit they pass fits the clock's count.
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) >= limit && elapsed > limit;
}

/// Where code with periods, limits, expiry and back-off reads the time and lets it pass, so that
/// a test can move it by hand instead of waiting. Components take one in their constructor and
/// use `real()`, the system's clocks, when given none. Thread-safe.
class VORN_API TimeSource {
public:
    using SteadyPoint = std::chrono::steady_clock::time_point;
    using SystemPoint = std::chrono::system_clock::time_point;

    virtual ~TimeSource() = default;

    /// Monotonic time, for periods and limits.
    virtual SteadyPoint steadyTime() const = 0;
    /// Calendar time, for expiry and time stamps.
    virtual SystemPoint systemTime() const = 0;
    /// How long a thread waiting for `end` may block before it reads the clock again; zero once
    /// `end` has come. A clock that is moved by hand answers a moment, and notes the wait.
    virtual std::chrono::nanoseconds blockingTime(SteadyPoint end) const = 0;

    /// `systemTime()` as a UTC DateTime.
    DateTime utcNow() const;
    /// `blockingTime` in whole milliseconds (rounded up), as poll() takes it.
    int pollTimeout(SteadyPoint end) const;
    /// Waits on `changed` (its mutex held by `lock`) until `done` answers true or `end` has come;
    /// answers `done()`.
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, SteadyPoint end,
                   const std::function<bool()>& done) const;
    /// Looks at `done` every `lookAgain` until it answers true or `end` has come, for a change
    /// nothing signals (a process that ended, a server that stopped); answers `done()`.
    bool waitUntil(SteadyPoint end, const std::function<bool()>& done,
                   std::chrono::nanoseconds lookAgain = std::chrono::milliseconds(50)) const;
    /// Lets `period` pass.
    void sleepFor(std::chrono::nanoseconds period) const;

    /// The system's steady and system clocks, shared by everything that is given no other.
    static const std::shared_ptr<TimeSource>& real();
};

} // namespace Vorn
