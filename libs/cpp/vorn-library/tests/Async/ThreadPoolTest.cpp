#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/ManualClock.h>
#include <support/TestSupport.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Exception.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Vorn::Async::Threads::Manager;
using Vorn::Async::Threads::Metrics;
using Vorn::Async::Threads::Options;
using Vorn::Test::waitFor;

namespace {

std::shared_ptr<Vorn::Test::CaptureLog> newLog()
{
    return std::make_shared<Vorn::Test::CaptureLog>();
}

// A gate that work items wait on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace

TEST(ThreadPoolTest, CreatesThreadsOnDemandAndReusesIdleOnes)
{
    Manager pool(newLog(), Options{10s});
    const Metrics fresh = pool.metrics();
    EXPECT_EQ(fresh.activeThreads + fresh.busyThreads + fresh.idleThreads + fresh.createdThreads + fresh.requests, 0);

    Gate gate;
    std::atomic<int> done{0};
    pool.start(
        [&] {
            gate.wait();
            ++done;
        },
        "a");
    pool.start(
        [&] {
            gate.wait();
            ++done;
        },
        "b");
    EXPECT_EQ(pool.metrics().busyThreads, 2);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return pool.metrics().idleThreads == 2; }));

    pool.start([&] { ++done; }, "c");
    ASSERT_TRUE(waitFor([&] { return done == 3 && pool.metrics().idleThreads == 2; }));
    const Metrics m = pool.metrics();
    EXPECT_EQ(m.createdThreads, 2);
    EXPECT_EQ(m.requests, 3);
    EXPECT_EQ(m.activeThreads, 2);
}

TEST(ThreadPoolTest, IdleThreadsEndAfterTimeout)
{
    Manager pool(newLog(), Options{50ms});
    std::atomic<int> done{0};
    pool.start([&] { ++done; }, "a");
    ASSERT_TRUE(
        waitFor([&] { return done == 1 && pool.metrics().idleThreads == 0 && pool.metrics().busyThreads == 0; }));
    // The ended thread is reclaimed at the next start, which has to create a new one.
    pool.start([&] { ++done; }, "b");
    ASSERT_TRUE(waitFor([&] { return done == 2; }));
    EXPECT_EQ(pool.metrics().createdThreads, 2);
}

TEST(ThreadPoolTest, NoWorkLostWhenStartRacesIdleTimeout)
{
    // With a zero idle timeout every thread is quitting the moment it is idle; no item may be lost.
    Manager pool(newLog(), Options{0ms});
    std::atomic<int> done{0};
    for (int i = 0; i < 300; ++i)
        pool.start([&] { ++done; }, "item");
    ASSERT_TRUE(waitFor([&] { return done == 300; }));
    pool.stop();
    EXPECT_EQ(pool.metrics().activeThreads, 0);
}

TEST(ThreadPoolTest, ItemsNeverWaitBehindRunningItems)
{
    // Every item of a round blocks until all of them run at once, so an item queued behind a
    // running one stalls the round. Later rounds reuse threads that have just ended an item, and
    // half of the items are posted from inside work items.
    Manager pool(newLog(), Options{10s});
    constexpr int Items = 40;
    for (int round = 0; round < 4; ++round) {
        struct Round {
            std::mutex mutex;
            std::condition_variable cv;
            int started = 0;
            std::atomic<int> done{0};
        };
        auto state = std::make_shared<Round>();
        const auto item = [state] {
            bool all;
            {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->cv.notify_all();
                all = state->cv.wait_for(lock, 10s, [&] { return state->started == Items; });
            }
            if (all)
                ++state->done;
        };
        for (int i = 0; i < Items / 2; ++i)
            pool.start(
                [&pool, item] {
                    pool.start(item, "inner");
                    item();
                },
                "outer");
        ASSERT_TRUE(waitFor([&] { return state->done == Items; }, 15s))
            << "round " << round << ": " << state->done << " of " << Items;
        ASSERT_TRUE(waitFor([&] { return pool.metrics().busyThreads == 0; }));
    }
    const Metrics m = pool.metrics();
    EXPECT_EQ(m.requests, 4 * Items);
    EXPECT_EQ(m.idleThreads, m.activeThreads);
}

TEST(ThreadPoolTest, StopWaitsForRunningWorkAndRefusesNewWork)
{
    auto log = newLog();
    log->setMinimalLevel(Vorn::Log::Level::Debug);
    Manager pool(log, Options{10s});
    std::atomic<int> done{0};
    std::atomic<bool> letGo{false};
    for (int i = 0; i < 2; ++i)
        pool.start(
            [&] {
                letGo.wait(false);
                ++done;
            },
            "slow");
    // The work ends only once the stop is seen waiting for it.
    std::thread opener([&] {
        waitFor([&] {
            for (const auto& record : log->records())
                if (record.message.find("waiting for 2 thread(s) to stop") != std::string::npos)
                    return true;
            return false;
        });
        letGo = true;
        letGo.notify_all();
    });
    pool.stop();
    opener.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(pool.metrics().activeThreads, 0);
    EXPECT_NE(log->getAndClear().find("ThreadManager: waiting for 2 thread(s) to stop"), std::string::npos);

    try {
        pool.start([] {}, "late");
        FAIL() << "start after stop must throw";
    } catch (const Vorn::InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Thread manager is not running.");
    }
    pool.stop(); // a second stop returns at once
}

TEST(ThreadPoolTest, BoundedStopLeavesWorkThatOutlastsTheLimitRunning)
{
    auto log = newLog();
    Manager pool(log, Options{10s});
    // Work that ends in time: the bounded stop is a whole stop.
    {
        Manager quick(log, Options{10s});
        quick.start([] { std::this_thread::sleep_for(100ms); }, "quick");
        EXPECT_TRUE(quick.stop(30s));
        EXPECT_EQ(quick.metrics().activeThreads, 0);
    }
    Gate gate;
    std::atomic<bool> done{false};
    pool.start(
        [&] {
            gate.wait();
            done = true;
        },
        "stuck");
    pool.start([] {}, "brief");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.stop(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(done);
    EXPECT_NE(log->getAndClear().find("ThreadManager: threads still busy at stop, left running | busy=1"),
              std::string::npos);
    EXPECT_THROW(pool.start([] {}, "late"), Vorn::InvalidOperationException);

    // Once the work ended, a later stop ends the threads and the pool can go.
    gate.release();
    pool.stop();
    EXPECT_TRUE(done);
    EXPECT_EQ(pool.metrics().activeThreads, 0);
}

TEST(ThreadPoolTest, BoundedStopGivesUpWhenThePoolsClockReachesTheLimit)
{
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Options options;
    options.time = clock;
    Manager pool(newLog(), options);
    Gate gate;
    pool.start([&] { gate.wait(); }, "stuck");
    const auto began = clock->steadyTime();
    std::future<bool> stopped = std::async(std::launch::async, [&] { return pool.stop(30s); });
    EXPECT_TRUE(clock->advanceUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(stopped.get());
    EXPECT_GE(clock->steadyTime() - began, 30s);
    gate.release();
    pool.stop();
}

TEST(ThreadPoolDeathTest, ThrowingWorkEndsProcessWithCriticalLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // The log writes to stderr so that the death test can see the lines.
            struct StderrLog : Vorn::Log::ILog {
                void log(Vorn::Log::Level, const std::string& m, const std::string&, Vorn::Log::DataType, const char*,
                         int) override
                {
                    fprintf(stderr, "%s\n", m.c_str());
                }
            };
            Manager pool(std::make_shared<StderrLog>(), Options{10s});
            pool.start([] { throw std::runtime_error("boom"); }, "crasher");
            std::this_thread::sleep_for(10s);
        },
        "Unexpected std::exception.*workName=crasher(.|\n)*boom \\| class=std::runtime_error");
}
