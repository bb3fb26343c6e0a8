#include <gtest/gtest.h>
#include <support/ManualClock.h>
#include <support/TestSupport.h>
#include <Vorn/Async/Event.h>
#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Exception.h>

#include <atomic>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Vorn::Async::Event;
using Vorn::Async::EventLoop::EventLoop;

namespace {

// Runs a loop on its own thread for the test's lifetime.
struct LoopThread {
    EventLoop loop;
    std::thread thread{[this] { loop.run(); }};
    ~LoopThread()
    {
        loop.stopAsync();
        thread.join();
    }
};

} // namespace

TEST(EventLoopTest, RunsQueuedCallbacksInOrderUntilStop)
{
    EventLoop loop;
    std::string order;
    loop.call([&] { order += "1"; });
    loop.call([&] { order += "2"; });
    loop.stopAsync();
    loop.call([&] { order += "3"; });
    loop.run();
    EXPECT_EQ(order, "12");

    // f3 was dropped with the rest of the previous run.
    loop.call([&] { order += "4"; });
    loop.stopAsync();
    loop.run();
    EXPECT_EQ(order, "124");
}

TEST(EventLoopTest, TimersRunInDueOrder)
{
    // On a clock that stands still while the timers are set: a thread held up between two of
    // them on a loaded machine would otherwise make a later one due first.
    const auto clock = std::make_shared<Vorn::Test::ManualClock>();
    EventLoop loop(nullptr, clock);
    std::string order;
    loop.call([&] { order += "a"; }, 30ms);
    loop.call([&] { order += "b"; }, 30ms);
    loop.call([&] { order += "c"; }, 10ms);
    loop.call([&] { order += "q"; });
    loop.call([&] { order += "0"; }, 0ms); // after the callback already queued
    loop.call([&] { loop.stopAsync(); }, 60ms);
    std::atomic<bool> stopped{false};
    std::thread mover([&] { EXPECT_TRUE(clock->advanceUntil([&] { return stopped.load(); })); });
    loop.run();
    stopped = true;
    mover.join();
    EXPECT_EQ(order, "q0cab");
}

TEST(EventLoopTest, EarlierTimerWakesWaitingLoop)
{
    LoopThread t;
    std::atomic<int> fired{0};
    t.loop.call([&] { fired = 1; }, 1h);
    std::this_thread::sleep_for(20ms); // the loop now waits for the hour-long timer
    t.loop.call([&] { fired = 2; }, 1ms);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return fired == 2; }));
}

TEST(EventLoopTest, HandlesFireWhileReadyAndOnceOnlyOnce)
{
    EventLoop loop;
    Event manual(true);
    Event other(true);
    int every = 0;
    int once = 0;
    loop.on(
        manual.handle(),
        [&] {
            if (++every == 3) {
                manual.reset();
                // Time for a handle that still fired to show; how soon the third came is the machine's.
                loop.call([&] { loop.stopAsync(); }, 20ms);
            }
        },
        false);
    loop.on(
        other.handle(), [&] { ++once; }, true);
    manual.set();
    other.set();
    loop.call([&] { loop.stopAsync(); }, 60s); // only when the handle stopped firing before its third time
    loop.run();
    EXPECT_EQ(every, 3);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(loop.remove(other.handle())); // the registrations ended with the run
}

TEST(EventLoopTest, RemoveAndRegisterFromOtherThreads)
{
    LoopThread t;
    Event event(false);
    std::atomic<int> fired{0};
    EXPECT_FALSE(t.loop.remove(event.handle()));
    t.loop.on(
        event.handle(), [&] { ++fired; }, false);
    event.set();
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fired == 1; }));
    event.set();
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fired == 2; }));
    EXPECT_TRUE(t.loop.remove(event.handle()));
    event.set();
    std::atomic<bool> flushed{false};
    t.loop.call([&] { flushed = true; });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return flushed.load(); }));
    EXPECT_EQ(fired, 2);
}

TEST(EventLoopTest, DescriptorThatStaysReadyDoesNotStarveCallbacksOrStop)
{
    // Registered before run, so it sits ahead of the queue in the poll list; it never resets.
    EventLoop loop;
    Event stuck(true);
    stuck.set();
    int stuckCalls = 0;
    loop.on(
        stuck.handle(), [&] { ++stuckCalls; }, false);
    bool callbackRan = false;
    bool timerRan = false;
    std::thread other([&] {
        loop.call([&] { callbackRan = true; });
        loop.call([&] { timerRan = true; }, 10ms);
        loop.call([&] { loop.stopAsync(); }, 50ms);
    });
    loop.run(); // must return
    other.join();
    EXPECT_TRUE(callbackRan);
    EXPECT_TRUE(timerRan);
    EXPECT_GT(stuckCalls, 0);
}

TEST(EventLoopTest, CallbackExceptionLeavesRunAndNextRunStartsClean)
{
    EventLoop loop;
    Event event(true);
    bool later = false;
    loop.call([] { throw std::runtime_error("cb"); });
    loop.call([&] { later = true; });
    loop.call([&] { later = true; }, 10ms);
    EXPECT_THROW(loop.run(), std::runtime_error);
    EXPECT_FALSE(later);

    loop.on(
        event.handle(), [] {}, false);
    loop.stopAsync();
    loop.run();
    EXPECT_FALSE(later);
}

TEST(EventLoopTest, ClosedDescriptorFailsTheRun)
{
    EventLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    loop.on(
        Vorn::Async::WaitHandle{fds[0]}, [] {}, false);
    try {
        loop.run();
        FAIL() << "run must fail";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Event Loop: invalid Windows event handle");
    }
}

TEST(EventLoopTest, ProcessDescriptorFiresWhenChildEnds)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(50000);
        ::_exit(0);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    EventLoop loop;
    bool ended = false;
    loop.on(
        Vorn::Async::WaitHandle{pidfd},
        [&] {
            ended = true;
            loop.stopAsync();
        },
        true);
    loop.run();
    EXPECT_TRUE(ended);
    ::waitpid(child, nullptr, 0);
    ::close(pidfd);
}

TEST(EventLoopTest, MessageTexts)
{
    EXPECT_EQ(EventLoop::msgToString(1), "Stop");
    EXPECT_EQ(EventLoop::msgToString(2), "Callback");
    EXPECT_EQ(EventLoop::msgToString(3), "Timeout changed");
    EXPECT_EQ(EventLoop::msgToString(258), "#258");
    EXPECT_EQ(EventLoop::msgToString(101), "#101");
}

TEST(EventLoopTest, HugeDelaysNeverComeDue)
{
    // Added to the clock, such delays must not wrap into the past and run at once.
    EventLoop loop;
    std::string order;
    loop.call([&] { order += "max"; }, std::chrono::milliseconds::max());
    loop.call([&] { order += "hours"; }, std::chrono::hours(24 * 365 * 1000));
    loop.call([&] { order += "now"; }, 0ms);
    loop.call([&] { loop.stopAsync(); }, 20ms);
    loop.run();
    EXPECT_EQ(order, "now");
}
