// Waiting through a time source: a wait ends when its condition holds or when the clock it reads
// reaches its end, however far that clock was moved, and never later in real time.
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TimeSourceTest, WaitUntilEndsWhenDoneOrWhenItsClockReachesTheEnd)
{
    Vorn::Test::ManualClock clock;
    std::atomic<bool> done{false};
    const auto waitThirtySeconds = [&] {
        return clock.waitUntil(
            clock.steadyTime() + 30s, [&] { return done.load(); }, 50ms);
    };

    bool answered = true;
    const auto started = std::chrono::steady_clock::now();
    std::thread expiring([&] { answered = waitThirtySeconds(); });
    const auto moved = clock.advanceToNextWait();
    expiring.join();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 30s);
    EXPECT_FALSE(answered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // The clock stands still: only the condition ends this one.
    std::thread satisfied([&] { answered = waitThirtySeconds(); });
    done = true;
    satisfied.join();
    EXPECT_TRUE(answered);
}

TEST(TimeSourceTest, AnElapsedTimeIsComparedWithAnyLimitWithoutWrapping)
{
    // A limit is never turned into the clock's nanoseconds: 3000000 hours would wrap round there
    // to a negative time, which five seconds pass.
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::chrono::milliseconds limit;
        bool longer;
    };
    for (const Case& c : {Case{5s, std::chrono::hours(3000000), false},
                          {std::chrono::nanoseconds::max(), std::chrono::milliseconds::max(), false},
                          {std::chrono::nanoseconds::max(), std::chrono::hours(2562047), true},
                          {1000ms + 1ns, 1000ms, true},
                          {1000ms, 1000ms, false},
                          {999999999ns, 1000ms, false},
                          {1ns, 0ms, true},
                          {0ns, 0ms, false}}) {
        SCOPED_TRACE(std::to_string(c.elapsed.count()) + "ns against " + std::to_string(c.limit.count()) + "ms");
        EXPECT_EQ(Vorn::longerThan(c.elapsed, c.limit), c.longer);
    }
}

} // namespace
