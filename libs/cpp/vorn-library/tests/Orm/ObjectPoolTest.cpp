/*
 * Tests the generic object pool through a fixture whose factory numbers each new Item and whose
 * cleaner counts releases and throws on dirty items. The pool is built with 100 takings per
 * object, a 30000 ms idle time and a manual clock. Expiry is therefore driven by advancing the
 * clock, not by waiting. Counters report in-use, idle, created and handed-out totals.
 */
#include <support/ManualClock.h>
#include <Vorn/ObjectPool.h>

#include <gtest/gtest.h>

namespace {

struct Item {
    explicit Item(int n, int* destroyed) : number(n), destroyed(destroyed) {}
    // Each destruction bumps the counter the fixture passes in, so tests count destroyed items
    // without holding them.
    ~Item() { ++*destroyed; }
    int number;
    int* destroyed;
    bool dirty = false;
};

struct PoolFixture {
    int made = 0;
    int destroyed = 0;
    int released = 0;
    std::shared_ptr<Vorn::Test::ManualClock> clock = std::make_shared<Vorn::Test::ManualClock>();
    // Every returned object goes through the cleaner; when the cleaner throws, the pool destroys
    // the object instead of keeping it idle.
    Vorn::ObjectPool<Item> pool{[this] { return std::make_unique<Item>(++made, &destroyed); },
                                [this](Item& item) {
                                    ++released;
                                    if (item.dirty)
                                        throw std::runtime_error("cannot clean");
                                },
                                100, std::chrono::milliseconds(30000), clock};
};

} // namespace

TEST(ObjectPool, AnObjectServesAtMostOneHundredTakings)
{
    PoolFixture f;
    for (int i = 1; i <= 100; ++i) {
        // The handle goes back at the end of each loop pass, so item 1 is taken again until its
        // hundredth return.
        auto item = f.pool.create();
        EXPECT_EQ(item->number, 1) << "taking " << i;
    }
    EXPECT_EQ(f.destroyed, 1) << "the hundredth giving back destroys it";
    auto next = f.pool.create();
    EXPECT_EQ(next->number, 2);
    EXPECT_EQ(f.released, 100);
    const auto c = f.pool.counters();
    EXPECT_EQ(c.inUse, 1);
    EXPECT_EQ(c.idle, 0);
    EXPECT_EQ(c.created, 2);
    // 101 is the 100 takings of item 1 plus one of item 2.
    EXPECT_EQ(c.handedOut, 101);
}

TEST(ObjectPool, IdleObjectsExpireAndAreTakenFirstInFirstOut)
{
    PoolFixture f;
    {
        auto a = f.pool.create();
        auto b = f.pool.create();
        EXPECT_EQ(f.pool.counters().inUse, 2);
    } // b goes back first, then a
    EXPECT_EQ(f.pool.counters().idle, 2);
    // Idle objects leave first in, first out: b (number 2) went back first, so it is taken first.
    EXPECT_EQ(f.pool.create()->number, 2);
    f.clock->advance(std::chrono::milliseconds(30000));
    // Both idle items were returned at the same clock time, so advancing 30000 ms expires both;
    // destroyed reaches 2 and a third item is made.
    auto fresh = f.pool.create();
    EXPECT_EQ(fresh->number, 3) << "objects idle for 30 s are destroyed, not reused";
    EXPECT_EQ(f.destroyed, 2);
    f.clock->advance(-std::chrono::milliseconds(1));
}

TEST(ObjectPool, AnObjectThatCannotBeCleanedIsNotReused)
{
    PoolFixture f;
    {
        auto item = f.pool.create();
        item->dirty = true;
    }
    EXPECT_EQ(f.destroyed, 1);
    EXPECT_EQ(f.pool.create()->number, 2);
}
