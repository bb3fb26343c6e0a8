// The tree of the store's entries: byte-wise key order, copies that never see a later change
// (taken at any point of a long run of puts and erases, walked on other threads while it goes on),
// old versions freed once no copy holds them, and the tree's invariant (order, exact heights,
// balance, counts) after every change, its height bounded in long runs of ordered puts and erases.
#include <gtest/gtest.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/DataStore/EntryTree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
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
using VornPlatform::DataStore::StoredValue;

std::shared_ptr<const StoredValue> stored(const std::string& value)
{
    return std::make_shared<const StoredValue>(StoredValue{value, {}});
}

/// The prefix and the number, as a key.
std::string numbered(const char* prefix, int n)
{
    std::string key = prefix;
    key += std::to_string(n);
    return key;
}

/// The tree's invariant holds and it has `count` entries.
void expectSound(const EntryTree& tree, size_t count)
{
    size_t checked = 0;
    ASSERT_NO_THROW(checked = tree.checkInvariant());
    ASSERT_EQ(checked, count);
}

/// The most levels an AVL tree of n entries can have: below 1.4405 log2(n + 2) - 0.3277.
int32_t heightBound(size_t n)
{
    return static_cast<int32_t>(1.4405 * std::log2(static_cast<double>(n) + 2) - 0.3277);
}

std::map<std::string, std::string> contents(const EntryTree& tree, const std::string& from = {})
{
    std::map<std::string, std::string> seen;
    std::string last;
    tree.forEachFrom(from, [&](const Entry& e) {
        EXPECT_TRUE(seen.empty() || last < e.key()) << "twice or out of order: " << last << " then " << e.key();
        last = e.key();
        seen.emplace(e.key(), e.value());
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
        const std::string key = numbered(n % 7 == 0 ? "\xC3\xA9" : "k", n);
        if (random() % 3 == 0) {
            tree.erase(key);
            expected.erase(key);
        } else {
            const std::string value = std::to_string(step);
            tree.put(key, stored(value));
            expected[key] = value;
        }
        expectSound(tree, expected.size());
        if (step % 250 == 0)
            copies.emplace_back(tree, expected);
        const auto wanted = expected.find(key);
        const Entry* found = tree.find(key);
        ASSERT_EQ(found != nullptr, wanted != expected.end()) << key;
        if (found != nullptr) {
            ASSERT_EQ(found->key(), key);
            ASSERT_EQ(found->value(), wanted->second);
        }
    }
    EXPECT_EQ(contents(tree), expected);
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(contents(copies[i].first), copies[i].second) << "copy " << i;
        expectSound(copies[i].first, copies[i].second.size());
    }
    // Changing a copy leaves the tree it came from as it was.
    EntryTree copy = tree;
    copy.erase(expected.begin()->first);
    copy.put("k0", stored("changed"));
    // The first key is "k0" when there is one, so the copy holds as many entries as the tree.
    expectSound(copy, expected.size());
    EXPECT_EQ(contents(tree), expected);
    expectSound(tree, expected.size());

    // From a key: that key and those after it; from one between two keys, the next.
    std::map<std::string, std::string> fromK2(expected.lower_bound("k2"), expected.end());
    EXPECT_EQ(contents(tree, "k2"), fromK2);
    std::map<std::string, std::string> fromK20x(expected.lower_bound("k20x"), expected.end());
    EXPECT_EQ(contents(tree, "k20x"), fromK20x);
    // A walk ends where its function says so.
    std::vector<std::string> walked;
    tree.forEachFrom("", [&](const Entry& e) {
        walked.emplace_back(e.key());
        return walked.size() < 3;
    });
    EXPECT_EQ(walked,
              (std::vector<std::string>{std::next(expected.begin(), 0)->first, std::next(expected.begin(), 1)->first,
                                        std::next(expected.begin(), 2)->first}));
}

TEST(EntryTreeTest, LongOrderedRunsKeepTheTreeBalanced)
{
    // Ascending puts, descending puts and erases from both ends in turn: the runs that unbalance a
    // tree that does not rebalance, each a path down one side. Its height stays within an AVL
    // tree's bound throughout, while copies of it share its nodes.
    constexpr int keys = 100000;
    const auto keyOf = [](int i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%06d", i);
        return std::string(key);
    };
    EntryTree tree;
    std::vector<EntryTree> copies;
    size_t count = 0;
    const auto heightHolds = [&](int step) {
        if (step % 10000 == 0)
            copies.push_back(tree);
        if (tree.height() <= heightBound(count))
            return true;
        ADD_FAILURE() << "height " << tree.height() << " at step " << step << " of " << count << " entries";
        return false;
    };
    // Even keys ascending, then odd keys descending: every put lands at one end of a run.
    for (int i = 0; i < keys; i += 2) {
        tree.put(keyOf(i), stored("up"));
        ++count;
        if (!heightHolds(i))
            return;
    }
    expectSound(tree, count);
    for (int i = keys - 1; i > 0; i -= 2) {
        tree.put(keyOf(i), stored("down"));
        ++count;
        if (!heightHolds(i))
            return;
    }
    expectSound(tree, count);
    // Zig-zag: the first key left, then the last, and so on.
    for (int low = 0, high = keys - 1, step = 0; low <= high; ++step) {
        tree.erase(keyOf(step % 2 == 0 ? low++ : high--));
        --count;
        if (!heightHolds(step))
            return;
        if (count == keys / 2)
            expectSound(tree, count);
    }
    expectSound(tree, 0);
    EXPECT_TRUE(tree.empty());
    for (const EntryTree& copy : copies)
        EXPECT_NO_THROW(copy.checkInvariant());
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
                        round = e.value();
                    else if (e.value() != round)
                        mixed.fetch_add(1);
                    return true;
                });
                if (count != 0 && count != keys)
                    mixed.fetch_add(1);
                if (count != 0)
                    walked.fetch_add(1); // a published copy, not the empty one before the first round
            }
        });
    // The rounds go on until the readers have walked copies meanwhile, however late their threads
    // start; only a hang reaches the bound.
    constexpr int walks = 30;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; (round < 200 || walked.load() < walks) && std::chrono::steady_clock::now() < giveUp; ++round) {
        for (int k = 0; k < keys; ++k)
            tree.put(numbered("key.", k), stored(std::to_string(round)));
        // Erased and put back: nodes leave and come again while copies hold them.
        tree.erase("key.7");
        tree.put("key.7", stored(std::to_string(round)));
        published.publish(tree);
    }
    done.store(true);
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GE(walked.load(), walks);
}

TEST(EntryTreeTest, AValueIsReplacedInPlaceOnlyWhereNoCopyReachesIt)
{
    EntryTree tree;
    for (int k = 0; k < 100; ++k)
        tree.put(numbered("k", k), stored("old"));
    ASSERT_NE(tree.findOwned("k50"), nullptr);
    EXPECT_EQ(tree.findOwned("k50x"), nullptr);
    const EntryTree reader = tree;
    // The reader's copy reaches every node.
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(tree.findOwned(numbered("k", k)), nullptr) << k;
    // A put makes the path to its key the tree's own; the nodes off it stay shared with the reader.
    tree.put("k50", stored("new"));
    Entry* const owned = tree.findOwned("k50");
    ASSERT_NE(owned, nullptr);
    int shared = 0;
    for (int k = 0; k < 100; ++k)
        shared += tree.findOwned(numbered("k", k)) == nullptr ? 1 : 0;
    EXPECT_GT(shared, 90);
    EntryTree::replace(*owned, stored("newer"));
    EXPECT_EQ(tree.find("k50")->value(), "newer");
    EXPECT_EQ(reader.find("k50")->value(), "old");
    expectSound(tree, 100);
    expectSound(reader, 100);
}

TEST(EntryTreeTest, AnOldVersionIsFreedOnceNoCopyHoldsIt)
{
    EntryTree tree;
    for (int k = 0; k < 100; ++k)
        tree.put(numbered("k", k), stored("old"));
    std::weak_ptr<const StoredValue> old = tree.find("k50")->stored();
    {
        const EntryTree reader = tree;
        for (int k = 0; k < 100; ++k)
            tree.put(numbered("k", k), stored("new"));
        EXPECT_FALSE(old.expired());
        EXPECT_EQ(reader.find("k50")->value(), "old");
        expectSound(reader, 100);
        expectSound(tree, 100);
    }
    EXPECT_TRUE(old.expired());
    std::weak_ptr<const StoredValue> current = tree.find("k50")->stored();
    tree.erase("k50");
    EXPECT_TRUE(current.expired());
    tree = EntryTree();
    EXPECT_TRUE(tree.empty());
}

} // namespace
