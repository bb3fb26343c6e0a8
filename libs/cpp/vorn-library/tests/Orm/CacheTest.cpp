/*
 * Tests the ORM object cache: least-recently-used eviction under a size limit, hit, miss and
 * update counters, a separate object for every read, zero capacity, rejection of objects without
 * an ID, entries dropped by objects-changed events, and a generation check that keeps an older
 * reader from refilling an invalidated entry. The fixture defines the test model once per test and
 * supplies the event manager each cache is built with.
 */
#include "OrmTestModel.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Orm/Cache.h>
#include <Vorn/Orm/Changes/EventObjectsChanged.h>
#include <Vorn/Orm/Exception.h>

#include <gtest/gtest.h>

using OrmTest::Person;

namespace {

class OrmCache : public ::testing::Test {
protected:
    OrmCache()
    {
        OrmTest::defineAll(model);
        model.setConfigured();
    }

    /// A committed person as a session would have loaded it.
    std::shared_ptr<Person> person(int id, const std::string& name)
    {
        auto p = std::make_shared<Person>();
        p->init(nullptr, model.getClass("Person"), id);
        Vorn::Variant snapshot = Vorn::Variant::makeMap();
        snapshot.setAt("NAME", Vorn::Variant(name));
        snapshot.setAt("AGE", Vorn::Variant(id));
        p->load(snapshot);
        return p;
    }

    // Reads the ids through a cache transaction and sorts them, so comparisons do not depend on
    // the cache's internal order.
    std::vector<int> ids(Vorn::Orm::Cache& cache)
    {
        std::vector<int> present;
        auto tx = cache.tx();
        for (const auto& [id, entry] : tx.entries())
            present.push_back(id);
        std::sort(present.begin(), present.end());
        return present;
    }

    Vorn::Orm::Model::Model model;
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    Vorn::Events::Manager events{log};
};

} // namespace

TEST_F(OrmCache, LeastRecentlyUsedEviction)
{
    struct Case {
        int readBeforeThird; // 0: none
        std::vector<int> left;
    };
    // Capacity 2, so the third add evicts the least recently used entry. With no read, or a read
    // of 2, id 1 is oldest and {2,3} remain. Reading 1 makes 2 the oldest, leaving {1,3}.
    for (const Case& test : std::vector<Case>{{0, {2, 3}}, {2, {2, 3}}, {1, {1, 3}}}) {
        Vorn::Orm::Cache cache(&model, events, 2);
        cache.add(*person(1, "a"));
        cache.add(*person(2, "b"));
        if (test.readBeforeThird != 0)
            cache.get(test.readBeforeThird, nullptr);
        cache.add(*person(3, "c"));
        EXPECT_EQ(ids(cache), test.left) << "read " << test.readBeforeThird;
    }
}

TEST_F(OrmCache, CountersAndFreshObjects)
{
    Vorn::Orm::Cache cache(&model, events, 10);
    cache.add(*person(1, "a"));
    // A second add for the same id replaces the entry: size stays 1 and updates reaches 2, and
    // reads then see "a2".
    cache.add(*person(1, "a2"));
    EXPECT_EQ(cache.get(2, nullptr), nullptr);
    auto first = std::static_pointer_cast<Person>(cache.get(1, nullptr));
    auto second = std::static_pointer_cast<Person>(cache.get(1, nullptr));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second) << "sessions never share live objects";
    EXPECT_EQ(first->name.get(), "a2");
    EXPECT_EQ(second->toVariant(), first->toVariant());
    EXPECT_TRUE(first->commited());
    const auto metrics = cache.metrics();
    EXPECT_EQ(metrics.size, 1);
    EXPECT_EQ(metrics.maxSize, 10);
    EXPECT_EQ(metrics.updates, 2);
    EXPECT_EQ(metrics.hits, 2);
    // Two reads of id 1 count as hits and the read of absent id 2 as the one miss.
    EXPECT_EQ(metrics.misses, 1);
}

TEST_F(OrmCache, CreatedObjectsAndZeroCapacity)
{
    Vorn::Orm::Cache cache(&model, events, 0);
    cache.add(*person(1, "a"));
    // Capacity 0 keeps nothing, so even a valid add leaves the cache empty.
    EXPECT_EQ(cache.metrics().size, 0);
    auto fresh = std::make_shared<Person>();
    // A Person never passed to init has no ID, and add refuses it.
    EXPECT_EQ(Vorn::Test::messageOf([&] { cache.add(*fresh); }), "ORM: Object has no ID yet");
}

TEST_F(OrmCache, ChangeEventsDropUpdatedAndDeletedObjects)
{
    Vorn::Orm::Cache cache(&model, events, 10);
    for (int id = 1; id <= 3; ++id)
        cache.add(*person(id, "p"));
    // Only id 2's change (action 1) leaves its entry in place. Id 1 (action 0) and id 3 (action 2)
    // are dropped, and id 3 goes even though its change is listed under "employee".
    events.raise(Vorn::Orm::Changes::EventObjectsChanged::name("model"),
                 Vorn::Orm::Changes::EventObjectsChanged(Vorn::Json::parse(
                     R"({"objects":{"person":[{"id":1,"action":0,"columns":{}},{"id":2,"action":1,"columns":{}}],)"
                     R"("employee":[{"id":3,"action":2,"columns":{}}]}})")));
    EXPECT_EQ(ids(cache), (std::vector<int>{2}));
    EXPECT_EQ(cache.metrics().size, 1);
}

TEST_F(OrmCache, AStaleSnapshotCannotRefillAnInvalidatedEntry)
{
    Vorn::Orm::Cache cache(&model, events, 10);
    // Captured before the invalidation, so this generation stands for a transaction older than the
    // change to object 1.
    const uint64_t olderReader = cache.generation();
    cache.add(*person(1, "old"), olderReader);
    cache.tx().invalidate(1); // a newer commit changed object 1
    cache.add(*person(1, "old"), olderReader);
    EXPECT_TRUE(ids(cache).empty()) << "a transaction older than the commit must not put its version back";
    // The old generation is refused only for the invalidated id; id 2 is still stored, and id 1 is
    // accepted again with a current generation.
    cache.add(*person(2, "other"), olderReader);
    cache.add(*person(1, "new"), cache.generation());
    EXPECT_EQ(ids(cache), (std::vector<int>{1, 2}));
}
