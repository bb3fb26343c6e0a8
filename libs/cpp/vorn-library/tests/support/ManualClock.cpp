/*
 * Implements the hand-moved clock: every reading is a start point plus m_moved, the total the test
 * has advanced, all guarded by m_mutex. A thread under test asks blockingTime how long to block;
 * its wait end is recorded in m_waitEnds and it is told to block at most a millisecond, so it
 * keeps coming back and sees an advance promptly. advanceToNextWait and advanceUntil use those
 * recorded ends to jump the clock straight to the next one a component waits for, and advance
 * drops the ends it passes.
 */
#include "support/ManualClock.h"

#include <algorithm>
#include <thread>

namespace Vorn::Test {

namespace {

// How often a waiting thread looks at a clock that is moved by hand.
constexpr std::chrono::milliseconds kLookAgain{1};

} // namespace

ManualClock::SystemPoint ManualClock::defaultStart()
{
    using namespace std::chrono;
    return sys_days{year(2026) / March / 29} + hours(1) + minutes(30);
}

// Far from the steady clock's epoch, so that a test may subtract periods from it.
ManualClock::ManualClock(Flow flow, SystemPoint systemStart)
    : m_flow(flow), m_steadyStart(std::chrono::hours(24 * 365)), m_systemStart(systemStart)
{
}

ManualClock::SteadyPoint ManualClock::steadyStart() const
{
    // A stopped clock starts at the fixed m_steadyStart; one that flows starts at the real now, so
    // real time passes in every reading.
    return m_flow == Flow::Stopped ? m_steadyStart : std::chrono::steady_clock::now();
}

std::chrono::nanoseconds ManualClock::read() const
{
    std::lock_guard lock(m_mutex);
    // The reading is taken before the step: with a 5 ms step, successive reads give 0, 5 and 10
    // ms.
    const auto moved = m_moved;
    m_moved += m_readStep;
    return moved;
}

ManualClock::SteadyPoint ManualClock::steadyTime() const
{
    return steadyStart() + read();
}

ManualClock::SystemPoint ManualClock::systemTime() const
{
    const SystemPoint start = m_flow == Flow::Stopped ? m_systemStart : std::chrono::system_clock::now();
    // The nanoseconds moved are cast to the system clock's unit, which truncates where that unit
    // is coarser.
    return start + std::chrono::duration_cast<std::chrono::system_clock::duration>(read());
}

std::chrono::nanoseconds ManualClock::blockingTime(SteadyPoint end) const
{
    std::lock_guard lock(m_mutex);
    // m_moved is used directly instead of read(), so asking how long to block never steps the
    // clock.
    const auto left = end - (steadyStart() + m_moved);
    if (left.count() <= 0) {
        // An end already reached is not recorded, and the caller is told not to block.
        return std::chrono::nanoseconds(0);
    }
    m_waitEnds.insert(end);
    // For example, with 200 ms still to go the thread blocks 1 ms and then asks again.
    return std::min<std::chrono::nanoseconds>(left, kLookAgain);
}

void ManualClock::advance(std::chrono::nanoseconds by)
{
    std::lock_guard lock(m_mutex);
    m_moved += by;
    // upper_bound removes every end at or before the new time, since those waits are over.
    m_waitEnds.erase(m_waitEnds.begin(), m_waitEnds.upper_bound(steadyStart() + m_moved));
}

std::optional<std::chrono::nanoseconds> ManualClock::advanceToNextWait(std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
        {
            std::lock_guard lock(m_mutex);
            const SteadyPoint now = steadyStart() + m_moved;
            // For example, at 10 s with ends {10 s, 12 s, 15 s} the clock moves by 2 s and drops
            // 10 s and 12 s, leaving 15 s.
            const auto next = m_waitEnds.upper_bound(now);
            if (next != m_waitEnds.end()) {
                const auto by = *next - now;
                m_moved += by;
                m_waitEnds.erase(m_waitEnds.begin(), std::next(next));
                return by;
            }
        }
        // The sleep is outside the lock so that waiting threads can reach blockingTime meanwhile.
        std::this_thread::sleep_for(kLookAgain);
    }
    return std::nullopt;
}

bool ManualClock::advanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            // done is asked once more, so a condition that came true right at the limit still
            // counts.
            return done();
        }
        // Without a wait to end, what the component does next takes a moment of real time.
        advanceToNextWait(5 * kLookAgain);
    }
    return true;
}

void ManualClock::advanceOnEveryRead(std::chrono::nanoseconds step)
{
    std::lock_guard lock(m_mutex);
    m_readStep = step;
}

} // namespace Vorn::Test
