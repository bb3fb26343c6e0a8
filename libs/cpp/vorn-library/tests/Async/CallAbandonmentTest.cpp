// A caller's giving up on a call: told once, to the descriptor and the wakes of whoever runs the
// call, and found on the calling thread only for the call's own target.
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/CallAbandonment.h>

#include <poll.h>
#include <thread>

namespace {

using Vorn::Async::CallAbandonment;
using namespace std::chrono_literals;

bool readable(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

} // namespace

TEST(CallAbandonmentTest, GivenUpOnceItWakesWhoeverWaitsAndTheLaterOnesAtOnce)
{
    CallAbandonment abandonment;
    int woken = 0;
    CallAbandonment::Wake registered = abandonment.onAbandoned([&] { ++woken; });
    {
        // A registration that ended is not woken.
        const CallAbandonment::Wake ended = abandonment.onAbandoned([&] { woken += 100; });
    }
    EXPECT_FALSE(abandonment.abandoned());
    EXPECT_FALSE(readable(abandonment.fd()));

    abandonment.abandon(250ms);
    abandonment.abandon(5s); // the first word holds
    EXPECT_TRUE(abandonment.abandoned());
    EXPECT_EQ(abandonment.grace(), 250ms);
    EXPECT_TRUE(readable(abandonment.fd()));
    EXPECT_EQ(woken, 1);
    const CallAbandonment::Wake late = abandonment.onAbandoned([&] { woken += 10; });
    EXPECT_EQ(woken, 11);
}

TEST(CallAbandonmentTest, TheCallingThreadFindsItForItsTargetOnly)
{
    const auto outer = std::make_shared<CallAbandonment>();
    const auto inner = std::make_shared<CallAbandonment>();
    EXPECT_EQ(CallAbandonment::current("Web"), nullptr);
    {
        const CallAbandonment::Scope web(outer, "Web");
        EXPECT_EQ(CallAbandonment::current("Web"), outer);
        EXPECT_EQ(CallAbandonment::current("Other"), nullptr);
        {
            const CallAbandonment::Scope other(inner, "Other");
            EXPECT_EQ(CallAbandonment::current("Other"), inner);
            EXPECT_EQ(CallAbandonment::current("Web"), outer);
        }
        EXPECT_EQ(CallAbandonment::current("Other"), nullptr);
        std::shared_ptr<CallAbandonment> elsewhere = outer;
        std::thread([&] { elsewhere = CallAbandonment::current("Web"); }).join();
        EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(CallAbandonment::current("Web"), nullptr);
}
