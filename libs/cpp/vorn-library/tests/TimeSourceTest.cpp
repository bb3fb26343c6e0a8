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

} // namespace
