// A few records a window let through, the rest counted into the next one let through.
#include "support/ManualClock.h"

#include <gtest/gtest.h>
#include <Vorn/Log/RateLimit.h>

#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

TEST(RateLimitTest, LetsAFewThroughAWindowAndCountsTheRestIntoTheNext)
{
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Vorn::Log::RateLimit limit(3, 1s, clock);
    struct Step {
        std::chrono::milliseconds after; ///< clock moved before the record
        std::optional<std::string> written;
    };
    const Step steps[] = {
        {0ms, "r"},
        {0ms, "r"},
        {0ms, "r"},
        {0ms, std::nullopt},
        {999ms, std::nullopt},
        // A new window: the first line says how many the last one left out.
        {1ms, "r | suppressed=2"},
        {0ms, "r"},
        {0ms, "r"},
        {0ms, std::nullopt},
        // Quiet for long: a window starts with the record, nothing was counted but the one.
        {10s, "r | suppressed=1"},
        {0ms, "r"},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        clock->advance(step.after);
        EXPECT_EQ(limit.admit("r"), step.written);
    }
}
