#pragma once

// The clock every test moves by hand: components that take a Vorn::TimeSource run their periods,
// limits and expiry on it in a moment instead of waiting them out.

#include <Vorn/TimeSource.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace Vorn::Test {

/// Steady and calendar time that move together, only when the test moves them (or, for a
/// component that also needs time to pass on its own, with the system's clocks plus what the test
/// added). A thread that waits on it looks at it again every millisecond and notes the end of its
/// wait, so that `advanceToNextWait` can take the component under test from one period to the next.
class ManualClock : public Vorn::TimeSource {
public:
    enum class Flow {
        Stopped,     ///< moves only when the test moves it
        WithRealTime ///< the system's clocks plus every advance
    };

    /// 2026-03-29 01:30:00 UTC, the calendar time a stopped clock starts at unless told otherwise.
    static SystemPoint defaultStart();

    /// A stopped clock's steady time starts at an arbitrary point, its calendar time at `systemStart`.
    explicit ManualClock(Flow flow = Flow::Stopped, SystemPoint systemStart = defaultStart());

    SteadyPoint steadyTime() const override;
    SystemPoint systemTime() const override;
    std::chrono::nanoseconds blockingTime(SteadyPoint end) const override;

    void advance(std::chrono::nanoseconds by);
    /// Waits (in real time, up to `limit`) until a thread waits on this clock for a time still to
    /// come, then moves the clock to the nearest such end. Answers how far it moved, or nothing
    /// when no wait began in time. A wait that ended early stays noted until the clock passes it.
    std::optional<std::chrono::nanoseconds>
    advanceToNextWait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Moves the clock from one wait to the next (as `advanceToNextWait`) until `done` holds, for
    /// at most `limit` of real time; true when it held.
    bool advanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// From now on every read answers and then moves the clock on by `step`: the start and the end
    /// of a timed call lie `step` apart.
    void advanceOnEveryRead(std::chrono::nanoseconds step);

private:
    std::chrono::nanoseconds read() const;
    SteadyPoint steadyStart() const;

    const Flow m_flow;
    const SteadyPoint m_steadyStart;
    const SystemPoint m_systemStart;
    mutable std::mutex m_mutex;
    mutable std::chrono::nanoseconds m_moved{0};
    std::chrono::nanoseconds m_readStep{0};
    mutable std::set<SteadyPoint> m_waitEnds;
};

} // namespace Vorn::Test
