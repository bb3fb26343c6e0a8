#include <gtest/gtest.h>
#include <Vorn/UniqueFunction.h>

#include <array>
#include <memory>
#include <string>

using Vorn::UniqueFunction;

namespace {

// Counts live copies so that the tests see every construction and destruction.
struct Tracked {
    explicit Tracked(int* live) : live(live) { ++*live; }
    Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
    ~Tracked() { --*live; }
    int* live;
};

} // namespace

TEST(UniqueFunctionTest, EmptyThrowsBadFunctionCall)
{
    UniqueFunction<void()> empty;
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty(), std::bad_function_call);

    UniqueFunction<int(int)> fromNullPointer(static_cast<int (*)(int)>(nullptr));
    EXPECT_FALSE(fromNullPointer);
    UniqueFunction<int(int)> fromEmptyStd(std::function<int(int)>{});
    EXPECT_FALSE(fromEmptyStd);
}

TEST(UniqueFunctionTest, SmallAndLargeCallablesMoveAndRelease)
{
    int live = 0;
    {
        // A move-only capture held in place and a large one held on the heap.
        auto small = [t = Tracked(&live), p = std::make_unique<int>(7)](int x) { return *p + x; };
        auto large = [t = Tracked(&live), big = std::array<char, 256>{}, p = std::make_unique<int>(9)](int x) {
            return *p + x + big[0];
        };
        UniqueFunction<int(int)> a(std::move(small));
        UniqueFunction<int(int)> b(std::move(large));
        EXPECT_EQ(live, 4); // moved-from lambdas still alive in this scope
        EXPECT_EQ(a(1), 8);
        EXPECT_EQ(b(1), 10);

        UniqueFunction<int(int)> c(std::move(a));
        UniqueFunction<int(int)> d;
        d = std::move(b);
        EXPECT_FALSE(a);
        EXPECT_FALSE(b);
        EXPECT_THROW(a(1), std::bad_function_call);
        EXPECT_EQ(c(2), 9);
        EXPECT_EQ(d(2), 11);

        c.swap(d);
        EXPECT_EQ(c(0), 9);
        EXPECT_EQ(d(0), 7);

        c = nullptr;
        EXPECT_FALSE(c);
        d.reset();
        EXPECT_EQ(live, 2); // only the moved-from originals remain
    }
    EXPECT_EQ(live, 0);
}

TEST(UniqueFunctionTest, PassesArgumentsAndResultsThrough)
{
    UniqueFunction<std::string(std::unique_ptr<std::string>, const std::string&)> join =
        [](std::unique_ptr<std::string> a, const std::string& b) { return *a + b; };
    EXPECT_EQ(join(std::make_unique<std::string>("ab"), "cd"), "abcd");

    int counter = 0;
    UniqueFunction<void(int&)> bump = [](int& v) { ++v; };
    bump(counter);
    EXPECT_EQ(counter, 1);

    UniqueFunction<bool()> throwing = []() -> bool { throw std::runtime_error("e"); };
    EXPECT_THROW(throwing(), std::runtime_error);
}
