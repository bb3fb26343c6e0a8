/*
 * Checks two event kinds: SyncEvent waits on the caller's locked mutex, clears after one
 * successful wait unless built with true, and can be set from another thread; Event behaves alike
 * through wait and reset, and its handle reports consume for the auto-reset kind.
 */
#include <gtest/gtest.h>
#include <Vorn/Async/Event.h>
#include <Vorn/Async/SyncEvent.h>

#include <thread>

using namespace std::chrono_literals;

TEST(SyncEventTest, AutoResetClearsAfterWaitManualStaysSet)
{
    std::mutex mutex;
    std::unique_lock lock(mutex);
    Vorn::Async::SyncEvent autoReset;
    Vorn::Async::SyncEvent manual(true);
    EXPECT_FALSE(autoReset.waitFor(lock, 0ms));
    autoReset.set();
    manual.set();
    EXPECT_TRUE(autoReset.waitFor(lock, 0ms));
    // The previous successful wait took the signal, so even a nonzero timeout now expires.
    EXPECT_FALSE(autoReset.waitFor(lock, 1ms));
    EXPECT_TRUE(manual.waitFor(lock, 0ms));
    // The largest duration must not overflow when turned into a deadline.
    EXPECT_TRUE(manual.waitFor(lock, std::chrono::milliseconds::max())); // saturated deadline
}

TEST(SyncEventTest, WakesWaiterFromOtherThread)
{
    std::mutex mutex;
    Vorn::Async::SyncEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        // The set is done while holding the mutex the waiter passed to waitFor.
        std::lock_guard lock(mutex);
        event.set();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(event.waitFor(lock, 5s));
    lock.unlock();
    setter.join();
}

TEST(EventTest, ManualAndAutoResetOnEventfd)
{
    Vorn::Async::Event manual(true);
    Vorn::Async::Event autoReset(false);
    EXPECT_FALSE(manual.wait(0ms));
    manual.set();
    // After two sets, one reset is enough to clear it, so sets do not add up.
    manual.set();
    EXPECT_TRUE(manual.wait(0ms));
    EXPECT_TRUE(manual.wait(0ms));
    manual.reset();
    EXPECT_FALSE(manual.wait(0ms));

    autoReset.set();
    EXPECT_TRUE(autoReset.wait(0ms));
    EXPECT_FALSE(autoReset.wait(0ms));
    EXPECT_TRUE(autoReset.handle().consume);
    EXPECT_FALSE(manual.handle().consume);
}
