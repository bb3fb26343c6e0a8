// The boot's waits as its watch sees them: a record when a wait begins and every period after,
// a step once it has lasted a period, nothing between waits, and the stop that ends them.
#include <gtest/gtest.h>
#include <Vorn/Async/CallAbandonment.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <utility>

namespace {

using namespace std::chrono_literals;
using VornPlatform::BootWaits;

TEST(BootWaitsTest, AWaitIsReportedAsItBeginsAndEveryPeriodAfter)
{
    BootWaits waits;
    const auto t0 = std::chrono::steady_clock::time_point(1000s);
    EXPECT_FALSE(waits.report(t0, 10s));
    {
        const BootWaits::Wait first = waits.begin("the first | command=a", t0, 600s);
        // The watch's moments after the start (seconds) and whether each is a record.
        const std::pair<int, bool> moments[] = {{0, true},  {1, false}, {9, false},  {10, true}, {19, false},
                                                {20, true}, {31, true}, {40, false}, {41, true}};
        for (const auto& [second, due] : moments) {
            SCOPED_TRACE(second);
            const auto report = waits.report(t0 + std::chrono::seconds(second), 10s);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->due, due);
            EXPECT_EQ(report->what, "the first | command=a");
            EXPECT_EQ(report->waited, std::chrono::seconds(second));
            EXPECT_EQ(report->left, 600s - std::chrono::seconds(second));
        }
        EXPECT_EQ(waits.report(t0 + 700s, 10s)->left, 0s);
        EXPECT_EQ(BootWaits::record(*waits.report(t0 + 41s, 10s)),
                  "Boot waits | for=the first | command=a | waited=41s | limit=600.000s");
    }
    EXPECT_FALSE(waits.report(t0 + 42s, 10s));
    // A new wait is recorded at once, however recent the last record.
    const BootWaits::Wait second = waits.begin("the second", t0 + 43s, 5s);
    const auto report = waits.report(t0 + 43s, 10s);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->due);
    EXPECT_EQ(report->what, "the second");
}

TEST(BootWaitsTest, AStepIsRecordedOnceItLastsAndTheWaitsInsideItAsTheyBegin)
{
    BootWaits waits;
    const auto t0 = std::chrono::steady_clock::time_point(1000s);
    const BootWaits::Wait step = waits.begin("boot step Plugins", t0, 0s);
    EXPECT_FALSE(waits.report(t0, 10s)->due);
    EXPECT_FALSE(waits.report(t0 + 9s, 10s)->due);
    const auto lasted = waits.report(t0 + 10s, 10s);
    ASSERT_TRUE(lasted);
    EXPECT_TRUE(lasted->due);
    EXPECT_EQ(BootWaits::record(*lasted), "Boot waits | for=boot step Plugins | waited=10s | limit=none");
    {
        const BootWaits::Wait inside = waits.begin("PHP worker", t0 + 11s, 600s);
        const auto report = waits.report(t0 + 11s, 10s);
        EXPECT_TRUE(report->due);
        EXPECT_EQ(report->what, "PHP worker");
        EXPECT_EQ(report->waited, 0s);
    }
    // Back to the step, whose period runs from its own last record.
    EXPECT_FALSE(waits.report(t0 + 19s, 10s)->due);
    const auto again = waits.report(t0 + 20s, 10s);
    EXPECT_TRUE(again->due);
    EXPECT_EQ(again->what, "boot step Plugins");
}

TEST(BootWaitsTest, TheStopEndsTheWaitsUnderWayAndToCome)
{
    BootWaits waits;
    bool woken = false;
    const auto wake = waits.stopRequest()->onAbandoned([&] { woken = true; });
    EXPECT_FALSE(waits.stopped());
    waits.stop();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(waits.stopped());
    EXPECT_EQ(waits.stopRequest()->grace(), 0ms);
}

TEST(BootWaitsTest, CallsTakeTheBootsStopOnlyWhileTheBootRuns)
{
    BootWaits waits;
    EXPECT_EQ(waits.callStop(), waits.stopRequest());
    waits.finish();
    EXPECT_EQ(waits.callStop(), nullptr);
    // The stop of the running host is not the boot's: a call that began while it booted stops as the
    // running host's calls do, not cut at once.
    waits.stop();
    EXPECT_FALSE(waits.stopRequest()->abandoned());
}

} // namespace
