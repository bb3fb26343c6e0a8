// The watch that gives up an API call once its client has gone: the call it marks, the look that
// finds the client gone, and its end, which waits for a look under way.
#include "support/TestSupport.h"

#include <Vorn/Async/CallAbandonment.h>
#include <VornPlatform/Api/GoneClientWatch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

using Vorn::Async::CallAbandonment;
using VornPlatform::Api::GoneClientWatch;

TEST(GoneClientWatchTest, TheCallToItsServiceIsGivenUpOnceTheClientHasGoneAndOneUnderWayIsNeverCut)
{
    std::atomic<bool> gone{false};
    const GoneClientWatch watch(
        "Holder", [&gone] { return gone.load(); }, nullptr);
    const std::shared_ptr<CallAbandonment> abandonment = CallAbandonment::current("Holder");
    ASSERT_NE(abandonment, nullptr);
    // A call to another service made meanwhile (one the called operation makes) is not concerned.
    EXPECT_EQ(CallAbandonment::current("Greeter"), nullptr);

    // A client still there is looked at again and again, and its call left alone.
    std::atomic<int> looks{0};
    {
        const GoneClientWatch other(
            "Other",
            [&looks] {
                ++looks;
                return false;
            },
            nullptr);
        ASSERT_TRUE(Vorn::Test::waitFor([&looks] { return looks.load() > 3; }));
        EXPECT_FALSE(other.givenUp());
    }
    EXPECT_FALSE(watch.givenUp());

    gone = true;
    ASSERT_TRUE(Vorn::Test::waitFor([&watch] { return watch.givenUp(); }));
    EXPECT_TRUE(abandonment->abandoned());
    // A call already in a worker runs on to its end: the grace outlasts any call.
    EXPECT_GE(abandonment->grace(), std::chrono::hours(24 * 365));
}

TEST(GoneClientWatchTest, ItsEndWaitsForALookUnderWayAndALookThatFailsCountsAsGone)
{
    std::promise<void> looking;
    std::promise<void> release;
    std::promise<void> endNow;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> lookEnded{false};
    std::shared_ptr<CallAbandonment> abandonment;
    // Made and ended on the thread that makes the call, as a connection does.
    auto calling = std::async(std::launch::async, [&] {
        const GoneClientWatch watch(
            "Holder",
            [&looking, released, &lookEnded, first = std::make_shared<std::atomic<bool>>(true)]() -> bool {
                if (first->exchange(false)) {
                    looking.set_value();
                    released.wait();
                    lookEnded = true;
                    throw std::runtime_error("the socket is gone");
                }
                return false;
            },
            nullptr);
        abandonment = CallAbandonment::current("Holder");
        endNow.get_future().wait();
    });
    looking.get_future().wait();
    endNow.set_value();
    // Not before the look has ended: what the look uses may go once the watch has.
    EXPECT_EQ(calling.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    calling.get();
    EXPECT_TRUE(lookEnded.load());
    ASSERT_NE(abandonment, nullptr);
    EXPECT_TRUE(abandonment->abandoned());
}

} // namespace
