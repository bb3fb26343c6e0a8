/*
 * Checks a per-thread stack of logging contexts. Constructing a ThreadContext makes it the calling
 * thread's current instance, and destroying it restores the one before. The static readers and
 * setSubsystem act on that current instance, and give empty text and 0 when the thread has none.
 * setInstance swaps the current pointer directly, so a caller that installs one must put the
 * previous one back itself.
 */
#include <Vorn/Log/ThreadContext.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using Vorn::Log::ThreadContext;

TEST(ThreadContextTest, ThreadWithoutContextReadsEmpty)
{
    std::thread([] {
        EXPECT_EQ(ThreadContext::instance(), nullptr);
        EXPECT_EQ(ThreadContext::context(), "");
        EXPECT_EQ(ThreadContext::subsystem(), 0);
        // With no instance, setSubsystem has nowhere to store the value, so subsystem still reads
        // 0 afterwards.
        ThreadContext::setSubsystem(5);
        EXPECT_EQ(ThreadContext::subsystem(), 0);
        EXPECT_EQ(ThreadContext::instance(), nullptr);
    }).join();
}

TEST(ThreadContextTest, NestedContextsStackAndUnwind)
{
    ThreadContext* before = ThreadContext::instance();
    {
        ThreadContext outer("outer", 1001);
        EXPECT_EQ(ThreadContext::context(), "outer");
        {
            // Built from a subsystem alone, the context's text stays empty until it is set.
            ThreadContext inner(7);
            EXPECT_EQ(ThreadContext::instance(), &inner);
            EXPECT_EQ(ThreadContext::context(), "");
            EXPECT_EQ(ThreadContext::subsystem(), 7);
            inner.m_context = "inner";
            // setSubsystem writes into the innermost instance only, which is why outer reads 1001
            // again once inner is destroyed.
            ThreadContext::setSubsystem(1002);
            EXPECT_EQ(ThreadContext::context(), "inner");
            EXPECT_EQ(inner.m_subsystem, 1002);
        }
        EXPECT_EQ(ThreadContext::instance(), &outer);
        EXPECT_EQ(ThreadContext::subsystem(), 1001);
    }
    EXPECT_EQ(ThreadContext::instance(), before);
}

TEST(ThreadContextTest, EachThreadHasItsOwnStack)
{
    ThreadContext mine("main", 1);
    std::string seenOther;
    int seenSubsystem = -1;
    std::thread other([&] {
        // The worker's contexts never show on the main thread. After its nested context ends, the
        // worker reads its own 2, not the main thread's 1.
        ThreadContext theirs("worker", 2);
        {
            ThreadContext nested("nested", 3);
            seenOther = ThreadContext::context();
        }
        seenSubsystem = ThreadContext::subsystem();
    });
    other.join();
    EXPECT_EQ(seenOther, "nested");
    EXPECT_EQ(seenSubsystem, 2);
    EXPECT_EQ(ThreadContext::context(), "main");
    EXPECT_EQ(ThreadContext::subsystem(), 1);
}

TEST(ThreadContextTest, SetInstanceInstallsAContextForOneCall)
{
    ThreadContext own("own", 1);
    std::thread([] {
        // A context built for a request, installed around the call and taken down after it.
        ThreadContext request("request", 9);
        ThreadContext* saved = ThreadContext::instance();
        // A fresh thread starts with no instance, so previous is null, and restoring it leaves the
        // thread as it began.
        std::thread([&request] {
            ThreadContext* previous = ThreadContext::instance();
            ThreadContext::setInstance(&request);
            EXPECT_EQ(ThreadContext::context(), "request");
            ThreadContext::setInstance(previous);
            EXPECT_EQ(ThreadContext::instance(), nullptr);
        }).join();
        EXPECT_EQ(ThreadContext::instance(), saved);
    }).join();
    EXPECT_EQ(ThreadContext::context(), "own");
}
