// The tree of the store's entries: byte-wise key order, copies that never see a later change
// (taken at any point of a long run of puts and erases, walked on other threads while it goes on),
// and old versions freed once no copy holds them.
#include <gtest/gtest.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/DataStore/EntryTree.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using VornPlatform::DataStore::Entry;
using VornPlatform::DataStore::EntryTree;

std::shared_ptr<const Entry> entry(const std::string& key, const std::string& value)
{
    return std::make_shared<const Entry>(Entry{key, value, {}});
}

std::map<std::string, std::string> contents(const EntryTree& tree, const std::string& from = {})
{
    std::map<std::string, std::string> seen;
    std::string last;
    tree.forEachFrom(from, [&](const Entry& e) {
        EXPECT_TRUE(seen.empty() || last < e.key) << "out of order: " << last << " then " << e.key;
        last = e.key;
        seen.emplace(e.key, e.value);
        return true;
    });
    return seen;
}

TEST(EntryTreeTest, CopiesKeepWhatTheyHeldThroughEveryLaterChange)
{
    // Puts and erases at random, as a std::map does them; a copy taken every few steps is checked
    // against the map of its moment at the end, after every later change of the tree.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> pick(0, 399);
    EntryTree tree;
    std::map<std::string, std::string> expected;
    std::vector<std::pair<EntryTree, std::map<std::string, std::string>>> copies;
    for (int step = 0; step < 6000; ++step) {
        // Keys with bytes above 0x7F too: they come after every ASCII key.
        const int n = pick(random);
        const std::string key = (n % 7 == 0 ? "\xC3\xA9" : "k") + std::to_string(n);
        if (random() % 3 == 0) {
            tree.erase(key);
            expected.erase(key);
        } else {
            const std::string value = std::to_string(step);
            tree.put(entry(key, value));
            expected[key] = value;
        }
        if (step % 250 == 0)
            copies.emplace_back(tree, expected);
        const auto found = expected.find(key);
        const auto* stored = tree.find(key);
        ASSERT_EQ(stored != nullptr, found != expected.end()) << key;
        if (stored != nullptr) {
            ASSERT_EQ((*stored)->value, found->second);
        }
    }
    EXPECT_EQ(contents(tree), expected);
    for (size_t i = 0; i < copies.size(); ++i)
        EXPECT_EQ(contents(copies[i].first), copies[i].second) << "copy " << i;
    // Changing a copy leaves the tree it came from as it was.
    EntryTree copy = tree;
    copy.erase(expected.begin()->first);
    copy.put(entry("k0", "changed"));
    EXPECT_EQ(contents(tree), expected);

    // From a key: that key and those after it; from one between two keys, the next.
    std::map<std::string, std::string> fromK2(expected.lower_bound("k2"), expected.end());
    EXPECT_EQ(contents(tree, "k2"), fromK2);
    tree.forEachFrom("", [](const Entry&) { return false; });
}

TEST(EntryTreeTest, ReadersWalkCopiesOnTheirThreadsWhileTheTreeChanges)
{
    // Every round rewrites all keys with the round's number: a copy whose values are not all one
    // number saw a change after it was taken (the walk runs on its own thread, under TSan too).
    constexpr int keys = 500;
    EntryTree tree;
    std::atomic<bool> done{false};
    struct {
        Vorn::Mutex mutex;
        EntryTree copy VORN_GUARDED_BY(mutex);
        EntryTree take()
        {
            Vorn::MutexLock lock(mutex);
            return copy;
        }
        void publish(const EntryTree& tree)
        {
            Vorn::MutexLock lock(mutex);
            copy = tree;
        }
    } published;
    std::atomic<int> mixed{0};
    std::atomic<int> walked{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                const EntryTree copy = published.take();
                std::string round;
                int count = 0;
                copy.forEachFrom("", [&](const Entry& e) {
                    if (count++ == 0)
                        round = e.value;
                    else if (e.value != round)
                        mixed.fetch_add(1);
                    return true;
                });
                if (count != 0 && count != keys)
                    mixed.fetch_add(1);
                walked.fetch_add(1);
            }
        });
    for (int round = 0; round < 200; ++round) {
        for (int k = 0; k < keys; ++k)
            tree.put(entry("key." + std::to_string(k), std::to_string(round)));
        // Erased and put back: nodes leave and come again while copies hold them.
        tree.erase("key.7");
        tree.put(entry("key.7", std::to_string(round)));
        published.publish(tree);
    }
    done.store(true);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(walked.load(), 0);
}

TEST(EntryTreeTest, AnOldVersionIsFreedOnceNoCopyHoldsIt)
{
    EntryTree tree;
    for (int k = 0; k < 100; ++k)
        tree.put(entry("k" + std::to_string(k), "old"));
    std::weak_ptr<const Entry> old = *tree.find("k50");
    {
        const EntryTree reader = tree;
        for (int k = 0; k < 100; ++k)
            tree.put(entry("k" + std::to_string(k), "new"));
        EXPECT_FALSE(old.expired());
        EXPECT_EQ((*reader.find("k50"))->value, "old");
    }
    EXPECT_TRUE(old.expired());
    std::weak_ptr<const Entry> current = *tree.find("k50");
    tree.erase("k50");
    EXPECT_TRUE(current.expired());
    tree = EntryTree();
    EXPECT_TRUE(tree.empty());
}

} // namespace
