/*
 * Tests of EventLoopSimple: callbacks run by due time, a stop overtakes waiting callbacks and
 * spends the loop, calls from other threads wake a waiting loop, and a callback's exception leaves
 * run.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Async/EventLoop/EventLoopSimple.h>
#include <Vorn/Exception.h>

#include <atomic>
#include <thread>
#include <vector>

using Vorn::Async::EventLoop::EventLoopSimple;
using namespace std::chrono_literals;

TEST(EventLoopSimpleTest, RunsByDueTimeAndStops)
{
    EventLoopSimple loop;
    std::vector<std::string> order;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration delayedAt{};
    loop.call(
        [&] {
            order.push_back("delayed");
            delayedAt = std::chrono::steady_clock::now() - start;
            // The delayed callback ends the run, so run returns only after all three have run.
            loop.stopAsync();
        },
        200ms);
    loop.call([&] { order.push_back("now1"); });
    loop.call([&] { order.push_back("now2"); });
    loop.run();
    // Calls without a delay run in the order they were posted, ahead of the 200 ms one posted
    // before them.
    EXPECT_EQ(order, (std::vector<std::string>{"now1", "now2", "delayed"}));
    EXPECT_GE(delayedAt, 200ms);
}

TEST(EventLoopSimpleTest, StopOvertakesWaitingCallbacks)
{
    EventLoopSimple loop;
    int runs = 0;
    loop.call([&] { ++runs; });
    loop.call([&] { ++runs; });
    // The stop overtakes the two callbacks posted before it, so none of the three runs.
    loop.stopAsync();
    loop.call([&] { ++runs; });
    loop.run();
    EXPECT_EQ(runs, 0);
    // Spent: posting is ignored and running again is refused instead of blocking for ever.
    loop.call([&] { ++runs; });
    EXPECT_THROW(loop.run(), Vorn::InvalidOperationException);
    EXPECT_EQ(runs, 0);
}

TEST(EventLoopSimpleTest, WakesForCallsFromOtherThreads)
{
    EventLoopSimple loop;
    std::atomic<int> runs{0};
    std::thread runner([&] { loop.run(); });
    loop.call([&] { ++runs; }, 10s); // a far entry the loop waits on
    loop.call([&] { ++runs; });      // an earlier one wakes it
    // Only the earlier entry has run; the 10 s one is still pending when the stop comes, so the
    // count stays at 1.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return runs == 1; }));
    loop.stopAsync();
    runner.join();
    EXPECT_EQ(runs, 1);
}

TEST(EventLoopSimpleTest, CallbackExceptionLeavesRun)
{
    EventLoopSimple loop;
    loop.call([] { throw std::runtime_error("boom"); });
    // The callback's exception comes out of run itself.
    EXPECT_THROW(loop.run(), std::runtime_error);
}
