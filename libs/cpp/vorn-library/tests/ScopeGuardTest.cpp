/*
 * Checks that a ScopeGuard calls its function exactly once when its scope ends normally or by an
 * exception, not at all after disarm(), and that an empty function or a throwing one never lets an
 * exception leave the guard.
 */
#include <Vorn/ScopeGuard.h>

#include <gtest/gtest.h>
#include <stdexcept>

using namespace Vorn;

TEST(ScopeGuardTest, RunsOnceOnEveryWayOut)
{
    int runs = 0;
    {
        ScopeGuard guard([&runs] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    try {
        ScopeGuard guard([&runs] { ++runs; });
        throw std::runtime_error("leaving by an exception");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(runs, 2);

    {
        ScopeGuard guard([&runs] { ++runs; });
        guard.disarm();
    }
    EXPECT_EQ(runs, 2);
}

TEST(ScopeGuardTest, NeverLetsAnExceptionOut)
{
    EXPECT_NO_THROW({ ScopeGuard guard(std::function<void()>{}); });
    EXPECT_NO_THROW({ ScopeGuard guard([] { throw std::runtime_error("clean-up failed"); }); });
    EXPECT_NO_THROW({ ScopeGuard guard([] { throw 42; }); });
}
