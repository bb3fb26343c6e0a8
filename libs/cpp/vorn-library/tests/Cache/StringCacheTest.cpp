#include <Vorn/Cache/StringCache.h>
#include <Vorn/Format.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using Vorn::Cache::StringCache;

namespace {

std::string bytes(size_t n)
{
    return std::string(n, 'v');
}

} // namespace

TEST(StringCacheTest, EvictsLeastRecentlyUsedEntriesOnly)
{
    StringCache cache(100);
    ASSERT_TRUE(cache.setKey("a", bytes(59)));
    ASSERT_TRUE(cache.setKey("b", bytes(29)));
    ASSERT_TRUE(cache.setKey("c", bytes(9))); // with their keys, exactly the budget: no eviction
    EXPECT_EQ(cache.size(), 100);
    EXPECT_TRUE(cache.keySet("a"));

    ASSERT_TRUE(cache.setKey("d", bytes(19))); // "a" is the least recently used
    EXPECT_FALSE(cache.keySet("a"));
    EXPECT_TRUE(cache.keySet("b") && cache.keySet("c") && cache.keySet("d"));
    EXPECT_EQ(cache.size(), 60);

    std::string value;
    ASSERT_TRUE(cache.key("b", value));        // now "b" is the most recently used
    ASSERT_TRUE(cache.setKey("e", bytes(59))); // 20 bytes needed: "c" and "d" go
    EXPECT_FALSE(cache.keySet("c"));
    EXPECT_FALSE(cache.keySet("d"));
    EXPECT_TRUE(cache.keySet("b") && cache.keySet("e"));
    EXPECT_EQ(cache.size(), 90);
}

TEST(StringCacheTest, UpdatingTheLeastRecentlyUsedKeyEvictsOthersAndKeepsSizeExact)
{
    StringCache cache(100);
    ASSERT_TRUE(cache.setKey("old", bytes(37)));
    ASSERT_TRUE(cache.setKey("x", bytes(29)));
    ASSERT_TRUE(cache.setKey("y", bytes(29)));
    // "old" is least recently used and needs room for its own larger value.
    ASSERT_TRUE(cache.setKey("old", bytes(57)));
    std::string value;
    EXPECT_TRUE(cache.key("old", value));
    EXPECT_EQ(value.size(), 57u);
    EXPECT_FALSE(cache.keySet("x"));
    EXPECT_TRUE(cache.keySet("y"));
    EXPECT_EQ(cache.size(), 90);

    // Too large even alone: everything goes, the key included, and updates is unchanged.
    const auto before = cache.metrics();
    EXPECT_FALSE(cache.setKey("old", bytes(98)));
    EXPECT_FALSE(cache.keySet("old"));
    EXPECT_FALSE(cache.keySet("y"));
    EXPECT_EQ(cache.size(), 0);
    EXPECT_EQ(cache.metrics().updates, before.updates);
    ASSERT_TRUE(cache.setKey("z", bytes(99)));
    EXPECT_EQ(cache.size(), 100);
}

TEST(StringCacheTest, CountsHitsMissesAndUpdates)
{
    StringCache cache(0);
    EXPECT_EQ(cache.metrics().toJson(), "{\"size\":0,\"maxSize\":0,\"hits\":0,\"misses\":0,\"updates\":0}");
    EXPECT_FALSE(cache.setKey("full", "x"));
    EXPECT_FALSE(cache.setKey("key", "")); // the key's bytes count too
    EXPECT_TRUE(cache.setKey("", ""));     // an empty key with an empty value always fits
    std::string value = "unchanged";
    EXPECT_FALSE(cache.key("full", value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(cache.key("", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(cache.keySet(""));
    EXPECT_FALSE(cache.keySet("nothing")); // no counter moves
    cache.deleteKey("");
    cache.deleteKey("nothing");
    cache.clear();
    const auto metrics = cache.metrics();
    EXPECT_EQ(metrics.hits, 1);
    EXPECT_EQ(metrics.misses, 1);
    EXPECT_EQ(metrics.updates, 1);
    EXPECT_EQ(metrics.size, 0);

    StringCache kib(1024);
    kib.setKey("k", bytes(24));
    kib.clear();
    EXPECT_EQ(kib.metrics().toJson(), "{\"size\":0,\"maxSize\":1024,\"hits\":0,\"misses\":0,\"updates\":1}");
}

TEST(StringCacheTest, BudgetsOfTwoGibibytesAndMoreHold)
{
    // [memCache] sizes are KiB shifted by 10: 2097152 KiB is 2^31 bytes.
    const int64_t budget = int64_t(2097152) << 10;
    StringCache cache(budget);
    EXPECT_EQ(cache.metrics().maxSize, budget);
    EXPECT_TRUE(cache.setKey("a", bytes(999)));
    EXPECT_EQ(cache.size(), 1000);
    EXPECT_EQ(StringCache(int64_t(8) << 30).metrics().maxSize, int64_t(8) << 30);
}

TEST(StringCacheTest, SizeStaysTheSumOfEntriesUnderConcurrentUse)
{
    StringCache cache(4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            std::string value;
            for (int i = 0; i < 2000; ++i) {
                const std::string key = Vorn::format("k%d", (i * 7 + t) % 50);
                switch (i % 4) {
                case 0:
                    cache.setKey(key, bytes((i * 13 + t) % 300));
                    break;
                case 1:
                    cache.key(key, value);
                    break;
                case 2:
                    cache.setKey(key, bytes((i * 31) % 900));
                    break;
                default:
                    if (i % 40 == 3)
                        cache.deleteKey(key);
                    break;
                }
                EXPECT_LE(cache.size(), 4096);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    int64_t sum = 0;
    std::string value;
    for (int k = 0; k < 50; ++k) {
        const std::string key = Vorn::format("k%d", k);
        if (cache.keySet(key) && cache.key(key, value))
            sum += static_cast<int64_t>(key.size() + value.size());
    }
    EXPECT_EQ(sum, cache.size());
}

TEST(StringCacheTest, EachEntryCountsItsUpkeepSoTinyEntriesFillTheBudgetByTheirNumber)
{
    // 10 entries of a 1-byte key and an empty value fit 10 * (1 + 99) bytes: the 11th evicts the first.
    StringCache cache(1000, 99);
    for (char key = 'a'; key < 'k'; ++key)
        ASSERT_TRUE(cache.setKey(std::string(1, key), ""));
    EXPECT_EQ(cache.size(), 1000);
    ASSERT_TRUE(cache.setKey("k", ""));
    EXPECT_FALSE(cache.keySet("a"));
    EXPECT_TRUE(cache.keySet("b"));
    EXPECT_EQ(cache.size(), 1000);
    cache.deleteKey("k");
    EXPECT_EQ(cache.size(), 900);
    // An entry larger than the budget with its upkeep is not stored.
    EXPECT_FALSE(cache.setKey("big", std::string(1000 - 3 - 99 + 1, 'x')));
}

TEST(StringCacheTest, AReadSharesTheStoredTextWhichOutlivesItsReplacement)
{
    // A read takes the stored text itself under the cache's mutex, not a copy of its bytes: a
    // reader of a large value holds up nobody. What it took stays as it was read whatever follows.
    StringCache cache(1 << 20);
    ASSERT_TRUE(cache.setKey("k", bytes(1000)));
    const std::shared_ptr<const std::string> read = cache.find("k");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(cache.find("k").get(), read.get());
    ASSERT_TRUE(cache.setKey("k", "new"));
    cache.deleteKey("other");
    EXPECT_EQ(*read, bytes(1000));
    EXPECT_EQ(*cache.find("k"), "new");
    cache.clear();
    EXPECT_EQ(cache.find("k"), nullptr);
    EXPECT_EQ(*read, bytes(1000));
    const Vorn::Cache::Metrics metrics = cache.metrics();
    EXPECT_EQ(metrics.hits, 3);
    EXPECT_EQ(metrics.misses, 1);
}
