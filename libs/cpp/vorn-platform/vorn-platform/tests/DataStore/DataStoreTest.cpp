// The store: prefix semantics, counters, increments, transactions that read their own writes,
// all-or-nothing commits, the change event, and the stored bytes each writer holds.
#include "StoreFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/DataStore/CmdDeleteKey.h>
#include <VornPlatform/DataStore/CmdSetKey.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <climits>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace VornPlatform::DataStore;
using Vorn::Platform::Caller;
using Vorn::Platform::CallerScope;
using Vorn::Platform::Proxy::Events::PlatformDatastoreChanged;
using VornPlatform::DataStore::Test::subtreeOf;

/// What an entry counts: its key, its value and its upkeep.
uint64_t entry(const std::string& key, const std::string& value)
{
    return key.size() + value.size() + DataStore::entryUpkeepBytes;
}

struct DataStoreTest : Test::StoreFixture, ::testing::Test {
    DataStoreTest()
    {
        connection =
            events->on<PlatformDatastoreChanged>("DataStore.change", [this](const PlatformDatastoreChanged& e) {
                raised.emplace_back(e.affectedKeys.begin(), e.affectedKeys.end());
            });
    }

    void set(std::initializer_list<std::pair<std::string, std::string>> pairs)
    {
        auto tx = store->begin();
        for (const auto& [key, value] : pairs)
            tx->setKey(key, value, Caller::current());
        tx->commit();
    }
    std::map<std::string, std::string> subtree(const std::string& prefix) { return subtreeOf(*store->begin(), prefix); }

    std::vector<std::set<std::string>> raised;
    Vorn::Events::Connection connection;
};

TEST_F(DataStoreTest, SetAndDeleteKeepSizeCountersAndEvents)
{
    set({{"a", "1"}, {"a.b", "22"}, {"ab", "333"}, {"b", "4"}, {"A", "5"}});
    // Keys count with their values: 8 bytes of keys, 8 of values, and each entry's upkeep.
    const uint64_t all = 16 + 5 * DataStore::entryUpkeepBytes;
    EXPECT_EQ(store->metrics().size, all);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (std::set<std::string>{"a", "a.b", "ab", "b", "A"}));

    // The same value again: counted as a set, but nothing changes and nothing is raised.
    set({{"a.b", "22"}});
    Metrics metrics = store->metrics();
    EXPECT_EQ(metrics.size, all);
    EXPECT_EQ(metrics.set, 6);
    EXPECT_EQ(raised.size(), 1u);

    // A new value replaces the old one's bytes.
    set({{"b", "four"}});
    EXPECT_EQ(store->metrics().size, all + 3);

    // "a" goes with the keys below it: a and a.b go, its sibling ab, b and A stay; one delete
    // is counted.
    auto tx = store->begin();
    tx->deleteKey("a");
    tx->commit();
    EXPECT_EQ(subtree(""), (std::map<std::string, std::string>{{"A", "5"}, {"ab", "333"}, {"b", "four"}}));
    metrics = store->metrics();
    EXPECT_EQ(metrics.delete_, 1);
    EXPECT_EQ(metrics.size, all + 3 - entry("a", "1") - entry("a.b", "22"));
    EXPECT_EQ(raised.back(), (std::set<std::string>{"a", "a.b"}));

    // Deleting what is not there and an empty commit change nothing and raise nothing.
    const size_t events = raised.size();
    tx->deleteKey("zzz");
    tx->commit();
    store->begin()->commit();
    EXPECT_EQ(raised.size(), events);
    EXPECT_EQ(store->metrics().commit, metrics.commit + 2);

    // The empty prefix covers every key.
    tx->deleteKey("");
    tx->commit();
    EXPECT_TRUE(subtree("").empty());
    EXPECT_EQ(store->metrics().size, 0u);
    EXPECT_EQ(store->storedBytes().heldBytes(), 0u);
}

TEST_F(DataStoreTest, APrefixCoversItsKeyAndTheKeysBelowItOnly)
{
    // Committed deletes, subtree reads and a pending delete's overlay all agree on which keys a
    // prefix names: never a sibling that merely begins with the same text.
    const std::map<std::string, std::string> all = {{"a", "1"},   {"a.b", "2"}, {"a.b.c", "3"},    {"a..x", "4"},
                                                    {"a.", "5"},  {"ab", "6"},  {"a!", "7"},       {"a-b", "8"},
                                                    {"A.b", "9"}, {"b", "10"},  {"q.app.a", "11"}, {"q.app.ab", "12"}};
    struct Case {
        const char* prefix;
        std::set<std::string> covered;
    };
    const Case cases[] = {
        {"a", {"a", "a.b", "a.b.c", "a..x", "a."}},
        {"a.b", {"a.b", "a.b.c"}},
        {"a.", {"a.", "a.b", "a.b.c", "a..x"}},
        {"q.app.a", {"q.app.a"}},
        {"q.app", {"q.app.a", "q.app.ab"}},
        {"a.b.c.d", {}},
        {"", {"a", "a.b", "a.b.c", "a..x", "a.", "ab", "a!", "a-b", "A.b", "b", "q.app.a", "q.app.ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("prefix=") + c.prefix);
        auto reset = store->begin();
        reset->deleteKey("");
        for (const auto& [key, value] : all)
            reset->setKey(key, value, Caller::inProcess());
        reset->commit();

        std::map<std::string, std::string> expected;
        for (const std::string& key : c.covered)
            expected.emplace(key, all.at(key));
        EXPECT_EQ(subtree(c.prefix), expected);

        auto pending = store->begin();
        pending->deleteKey(c.prefix);
        const std::map<std::string, std::string> left = subtreeOf(*pending, "");
        for (const auto& [key, value] : all) {
            std::string read;
            EXPECT_EQ(pending->key(key, read), c.covered.count(key) == 0) << key;
            EXPECT_EQ(left.count(key) == 0, c.covered.count(key) == 1) << key;
        }
        pending->commit();
        for (const auto& [key, value] : all)
            EXPECT_EQ(store->key(key).has_value(), c.covered.count(key) == 0) << key;
        if (!c.covered.empty()) {
            EXPECT_EQ(raised.back(), c.covered);
        }

        // A pending set shows in a subtree read exactly where a stored key would.
        auto overlay = store->begin();
        for (const auto& [key, value] : all)
            overlay->setKey(key, value, Caller::inProcess());
        EXPECT_EQ(subtreeOf(*overlay, c.prefix), expected);
        overlay->rollback();
    }
}

TEST_F(DataStoreTest, IncrementCountsOnlyAWholeNumberOver64BitsAndRefusesOverflow)
{
    struct Case {
        const char* stored; // null: the key is missing
        int64_t step;
        std::string result; // the stored text afterwards, or the error text
    };
    const std::string notInteger = "DataStore: the stored value is not an integer | key=n | value=";
    const std::string beyond = "DataStore: the stored value is beyond the 64-bit range | key=n | value=";
    const Case cases[] = {
        {nullptr, 5, "5"},
        {"-7", 2, "-5"},
        {"007", 1, "8"},
        {"-0", 1, "1"},
        // A value that is no whole number is refused and kept, never counted on from its leading digits.
        {"12abc", 1, notInteger + R"("12abc")"},
        {"  -7", 2, notInteger + R"("  -7")"},
        {"5 ", 1, notInteger + R"("5 ")"},
        {"1.0.0.0", 1, notInteger + R"("1.0.0.0")"},
        {"1.0", 1, notInteger + R"("1.0")"},
        {"1e3", 1, notInteger + R"("1e3")"},
        {"0x10", 1, notInteger + R"("0x10")"},
        {"+5", 1, notInteger + R"("+5")"},
        {"-", 1, notInteger + R"("-")"},
        {"abc", 1, notInteger + R"("abc")"},
        {"", 1, notInteger + R"("")"},
        {"12\n\"|", 1, notInteger + R"("12\n\"|")"},
        // The 32-bit ends are no ends: an increment carries on past them.
        {"2147483647", 1, "2147483648"},
        {"-2147483648", -1, "-2147483649"},
        {"4294967295", 4294967297, "8589934592"},
        {"9223372036854775806", 1, "9223372036854775807"},
        {"-9223372036854775807", -1, "-9223372036854775808"},
        {"9223372036854775808", 0, beyond + R"("9223372036854775808")"},
        {"-99999999999999999999", 1, beyond + R"("-99999999999999999999")"},
        // A sum beyond 64 bits is refused, never wrapped round to the other end.
        {"9223372036854775807", 1,
         "DataStore: the increment leaves the 64-bit range | key=n | value=9223372036854775807 | step=1"},
        {"-9223372036854775808", -1,
         "DataStore: the increment leaves the 64-bit range | key=n | value=-9223372036854775808 | step=-1"},
        {nullptr, INT64_MIN, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        auto tx = store->begin();
        tx->deleteKey("n");
        if (c.stored)
            tx->setKey("n", c.stored, Caller::inProcess());
        tx->commit();
        const size_t events = raised.size();
        try {
            const int64_t value = store->incKey("n", c.step);
            EXPECT_EQ(std::to_string(value), c.result);
            EXPECT_EQ(store->key("n"), c.result);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.result);
            EXPECT_EQ(store->key("n"), c.stored);
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(e.what(), c.result);
            EXPECT_EQ(store->key("n"), c.stored);
        }
        EXPECT_EQ(raised.size(), events);
    }
}

TEST_F(DataStoreTest, IncrementsMadeTogetherAreEachCountedAndALongCounterIsReadOffTheStoresThread)
{
    // The stored text is read on the incrementing thread and the sum written only over the entry
    // read: increments that meet lose none, each made again over the other's sum.
    set({{"n", std::string(1 << 20, '0') + "41"}});
    EXPECT_EQ(store->incKey("n", 1), 42);
    constexpr int threads = 4;
    constexpr int each = 300;
    std::vector<std::future<void>> done;
    for (int i = 0; i < threads; ++i)
        done.push_back(std::async(std::launch::async, [&] {
            for (int n = 0; n < each; ++n)
                store->incKey("n", 1);
        }));
    for (auto& thread : done)
        thread.get();
    EXPECT_EQ(store->key("n"), std::to_string(42 + threads * each));
}

TEST_F(DataStoreTest, TransactionReadsItsOwnWrites)
{
    set({{"a", "old"}, {"a.b", "x"}, {"c", "3"}});
    struct Case {
        const char* name;
        std::function<void(Transaction&)> pending;
        std::map<std::string, std::optional<std::string>> reads;
        std::map<std::string, std::string> subtreeOfA;
    };
    const std::vector<Case> cases = {
        {"set on an existing key",
         [](Transaction& t) { t.setKey("a", "new", Caller::inProcess()); },
         {{"a", "new"}},
         {{"a", "new"}, {"a.b", "x"}}},
        {"set then delete",
         [](Transaction& t) {
             t.setKey("a.z", "1", Caller::inProcess());
             t.deleteKey("a.z");
         },
         {{"a.z", std::nullopt}},
         {{"a", "old"}, {"a.b", "x"}}},
        {"delete then set",
         [](Transaction& t) {
             t.deleteKey("a");
             t.setKey("a.b", "y", Caller::inProcess());
         },
         {{"a", std::nullopt}, {"a.b", "y"}},
         {{"a.b", "y"}}},
        {"delete of a prefix hides the keys below it",
         [](Transaction& t) { t.deleteKey("a"); },
         {{"a.b", std::nullopt}, {"c", "3"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = store->begin();
        c.pending(*tx);
        for (const auto& [key, expected] : c.reads) {
            std::string value;
            const bool found = tx->key(key, value);
            EXPECT_EQ(found ? std::optional<std::string>(value) : std::nullopt, expected) << key;
        }
        EXPECT_EQ(subtreeOf(*tx, "a"), c.subtreeOfA);
        // Nothing of it reaches the store before the commit.
        EXPECT_EQ(store->key("a"), "old");
        tx->rollback();
    }
}

TEST_F(DataStoreTest, ASubtreeReadIsWalkedOnTheReadersThreadAsTheStoreWasWhenItWasTaken)
{
    set({{"s.b", "stored b"}, {"s.d", "stored d"}, {"s.f", "stored f"}, {"s.f.x", "stored f.x"}, {"t", "other"}});
    auto tx = store->begin();
    // Pending keys before, between and after the stored ones, one in place of a stored value, one
    // deleted with the keys below it.
    tx->setKey("s.a", "pending a", Caller::inProcess());
    tx->setKey("s.d", "pending d", Caller::inProcess());
    tx->deleteKey("s.f");
    tx->setKey("s.z", "pending z", Caller::inProcess());
    const SubtreeView view = tx->subtree("s");
    // Neither the transaction's later commands nor commits made while the view is walked change it;
    // the store answers meanwhile, as the walk holds nothing of its thread.
    tx->setKey("s.c", "later", Caller::inProcess());
    std::vector<std::pair<std::string, std::string>> walked;
    view.forEach([&](std::string_view key, const std::string& value) {
        if (walked.empty()) {
            set({{"s.b", "committed meanwhile"}, {"s.e", "new"}});
            EXPECT_EQ(store->key("s.b"), "committed meanwhile");
        }
        walked.emplace_back(key, value);
    });
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"s.a", "pending a"}, {"s.b", "stored b"}, {"s.d", "pending d"}, {"s.z", "pending z"}};
    EXPECT_EQ(walked, expected);
    // A view taken now sees the commit and the later command.
    walked.clear();
    tx->subtree("s").forEach([&](std::string_view key, const std::string& value) { walked.emplace_back(key, value); });
    EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::string>>{{"s.a", "pending a"},
                                                                        {"s.b", "committed meanwhile"},
                                                                        {"s.c", "later"},
                                                                        {"s.d", "pending d"},
                                                                        {"s.e", "new"},
                                                                        {"s.z", "pending z"}}));
    tx->rollback();
}

TEST_F(DataStoreTest, WhatAReaderHeldIsFreedWhenItLetsGo)
{
    // A reader keeps the entries it took, replaced or deleted in the store meanwhile, and only
    // until it lets them go: nothing of an old version stays behind.
    set({{"k.1", std::string(1000, 'a')}, {"k.2", std::string(1000, 'b')}});
    const std::shared_ptr<const StoredValue> one = store->entry("k.1");
    const std::weak_ptr<const StoredValue> first = one;
    std::weak_ptr<const StoredValue> second;
    {
        const SubtreeView view = store->begin()->subtree("k");
        second = store->entry("k.2");
        set({{"k.1", "replaced"}});
        auto tx = store->begin();
        tx->deleteKey("k");
        tx->commit();
        EXPECT_EQ(one->value, std::string(1000, 'a'));
        size_t seen = 0;
        view.forEach([&](std::string_view, const std::string&) { ++seen; });
        EXPECT_EQ(seen, 2u);
        EXPECT_FALSE(second.expired());
    }
    EXPECT_TRUE(second.expired());
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(store->metrics().size, 0u);
}

TEST_F(DataStoreTest, AReadersVersionKeepsItsValuesThroughCommitsThatOnlyReplaceValues)
{
    // Keys at every depth of the tree; each commit below only replaces values, which the store does
    // in place where no reader's version reaches a key, and on new nodes where one does.
    constexpr int keys = 64;
    const auto name = [](int i) { return Vorn::format("v.%02d", i); };
    /// Every key its value of `round`, or only the even ones (the odd ones keep round 1's).
    const auto values = [&](int round, bool evenOnly) {
        std::map<std::string, std::string> all;
        for (int i = 0; i < keys; ++i)
            all[name(i)] = Vorn::format("round %d of %d", evenOnly && i % 2 == 1 ? 1 : round, i);
        return all;
    };
    const auto commitEven = [&](int round) {
        auto tx = store->begin();
        const auto wanted = values(round, true);
        for (const auto& [key, value] : wanted)
            tx->setKey(key, value, Caller::inProcess());
        tx->commit();
    };
    const auto walked = [](const EntryTree& tree) {
        std::map<std::string, std::string> seen;
        tree.forEachCoveredBy("v", [&](const Entry& entry) {
            seen.emplace(std::string(entry.key()), entry.value());
            return true;
        });
        return seen;
    };
    {
        auto tx = store->begin();
        for (const auto& [key, value] : values(1, false))
            tx->setKey(key, value, Caller::inProcess());
        tx->commit();
    }

    const EntryTree first = store->entries();
    const SubtreeView view = store->begin()->subtree("v");
    commitEven(2);
    EXPECT_EQ(walked(first), values(1, false));
    {
        // Replaced again while a later version holds round 2.
        const EntryTree second = store->entries();
        commitEven(3);
        EXPECT_EQ(walked(second), values(2, true));
    }
    // Once more now that no version holds the even keys' nodes: the oldest still holds the odd
    // keys and its own nodes above them.
    commitEven(4);
    EXPECT_EQ(walked(first), values(1, false));
    std::map<std::string, std::string> seenByView;
    view.forEach([&](std::string_view key, const std::string& value) { seenByView.emplace(std::string(key), value); });
    EXPECT_EQ(seenByView, values(1, false));
    EXPECT_EQ(subtree("v"), values(4, true));
    EXPECT_EQ(store->entries().checkInvariant(), size_t(keys));
}

TEST_F(DataStoreTest, TheLaterOfTwoCommitsWins)
{
    auto first = store->begin();
    auto second = store->begin();
    first->setKey("k", "first", Caller::inProcess());
    second->setKey("k", "second", Caller::inProcess());
    // Each sees its own pending write only.
    std::string value;
    ASSERT_TRUE(second->key("k", value));
    EXPECT_EQ(value, "second");
    EXPECT_FALSE(store->begin()->key("k", value));
    second->commit();
    first->commit();
    EXPECT_EQ(store->key("k"), "first");
}

TEST_F(DataStoreTest, AFailingCommandUndoesTheWholeCommit)
{
    struct Failing : ICmd {
        void apply(DataStore&, std::unordered_set<std::string>&) override { throw std::runtime_error("disk on fire"); }
        void overlayKey(const std::string&, std::string&, bool&) override {}
        void overlaySubtree(PendingWrites&) const override {}
    };
    set({{"keep", "1"}, {"gone.x", "2"}});
    const Metrics before = store->metrics();
    const std::vector<std::shared_ptr<ICmd>> commands = {
        std::make_shared<CmdSetKey>("keep", "changed", Caller::inProcess()),
        std::make_shared<CmdSetKey>("new", "n", Caller::inProcess()), std::make_shared<CmdDeleteKey>("gone"),
        std::make_shared<Failing>(), std::make_shared<CmdSetKey>("late", "l", Caller::inProcess())};
    const size_t events = raised.size();
    EXPECT_THROW(store->commit(commands), std::runtime_error);
    EXPECT_EQ(subtree(""), (std::map<std::string, std::string>{{"gone.x", "2"}, {"keep", "1"}}));
    EXPECT_EQ(raised.size(), events);
    const Metrics after = store->metrics();
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.commit, before.commit + 1);
}

TEST_F(DataStoreTest, EachEntryIsItsWritersUntilAWriteReplacesOrDeletesIt)
{
    const Caller a = Caller::newApiClient();
    const Caller b = Caller::newApiClient();
    const auto& bytes = store->storedBytes();
    const auto as = [this](Caller who, std::initializer_list<std::pair<std::string, std::string>> pairs) {
        CallerScope scope(who);
        set(pairs);
    };
    struct Held {
        uint64_t a, b, all;
    };
    const auto held = [&]() { return Held{bytes.heldBytesBy(a), bytes.heldBytesBy(b), bytes.heldBytes()}; };
    const auto expectHeld = [&](const char* step, Held expected) {
        SCOPED_TRACE(step);
        const Held now = held();
        EXPECT_EQ(now.a, expected.a);
        EXPECT_EQ(now.b, expected.b);
        EXPECT_EQ(now.all, expected.all);
        EXPECT_EQ(store->metrics().size, now.all);
    };

    as(a, {{"k", "aaaa"}, {"k.x", "x"}});
    expectHeld("a's writes", {entry("k", "aaaa") + entry("k.x", "x"), 0, entry("k", "aaaa") + entry("k.x", "x")});
    // b replaces a's value: a gets its bytes back, b takes the new value's.
    as(b, {{"k", "bb"}});
    expectHeld("replaced by b", {entry("k.x", "x"), entry("k", "bb"), entry("k.x", "x") + entry("k", "bb")});
    // The same value again changes nothing, not even whose it is.
    as(a, {{"k", "bb"}});
    expectHeld("the same value", {entry("k.x", "x"), entry("k", "bb"), entry("k.x", "x") + entry("k", "bb")});
    // The host's own writes hold against the whole only.
    as(Caller::inProcess(), {{"services.Platform.x", "1"}});
    const uint64_t host = entry("services.Platform.x", "1");
    expectHeld("the host's", {entry("k.x", "x"), entry("k", "bb"), entry("k.x", "x") + entry("k", "bb") + host});

    // A transaction begun and committed by a, written by b: the entry is b's.
    std::shared_ptr<Transaction> tx;
    {
        CallerScope scope(a);
        tx = store->begin();
    }
    tx->setKey("m", "mm", b);
    {
        CallerScope scope(a);
        tx->commit();
    }
    expectHeld("b's write in a's transaction", {entry("k.x", "x"), entry("k", "bb") + entry("m", "mm"),
                                                entry("k.x", "x") + entry("k", "bb") + entry("m", "mm") + host});
    // An increment stores as its caller's.
    {
        CallerScope scope(a);
        EXPECT_EQ(store->incKey("n", 41), 41);
    }
    expectHeld("a's increment", {entry("k.x", "x") + entry("n", "41"), entry("k", "bb") + entry("m", "mm"),
                                 entry("k.x", "x") + entry("k", "bb") + entry("m", "mm") + host + entry("n", "41")});
    // A delete by anyone gives every entry's bytes back to its writer.
    {
        CallerScope scope(b);
        tx->deleteKey("k");
        tx->deleteKey("n");
        tx->commit();
    }
    expectHeld("deleted by b", {0, entry("m", "mm"), entry("m", "mm") + host});
    tx->deleteKey("");
    tx->commit();
    expectHeld("all deleted", {0, 0, 0});
}

/// A store of 4,000 bytes: an API client's part is 1,000, the API clients' 2,000.
struct DataStoreBoundTest : DataStoreTest {
    std::shared_ptr<DataStore> small = std::make_shared<DataStore>(log, *engine, events, 4000);
    const Caller a = Caller::newApiClient();
    const Caller b = Caller::newApiClient();
    const std::string tooMany = "Too many bytes are stored in the data store: a committed deleteKey frees them | ";

    /// The refusal of the commit, or "committed".
    std::string commit(Transaction& tx, Caller who)
    {
        CallerScope scope(who);
        try {
            tx.commit();
            return "committed";
        } catch (const Vorn::Platform::InvalidOperationException& e) {
            return e.what();
        }
    }
    std::shared_ptr<Transaction> written(Caller who, std::initializer_list<std::pair<std::string, size_t>> sets)
    {
        CallerScope scope(who);
        auto tx = small->begin();
        for (const auto& [key, bytes] : sets)
            tx->setKey(key, std::string(bytes, 'v'), who);
        return tx;
    }
};

TEST_F(DataStoreBoundTest, ACommitBeyondAWritersPartIsRefusedWholeBeforeAnythingIsApplied)
{
    ASSERT_EQ(commit(*written(a, {{"a.1", 600}}), a), "committed"); // 811 of a's 1,000
    const Metrics before = small->metrics();
    const size_t events = raised.size();

    // One write more than the rest of a's part: nothing of the commit is applied, and it stays to be
    // committed again.
    auto tx = written(a, {{"a.0", 10}, {"a.2", 100}});
    EXPECT_EQ(commit(*tx, a), tooMany + "bytes=811 | asked=532 | maximum=1000 | holder=this API client");
    EXPECT_EQ(small->key("a.0"), std::nullopt);
    EXPECT_EQ(raised.size(), events);
    EXPECT_EQ(small->metrics().set, before.set);
    EXPECT_EQ(small->metrics().size, before.size);
    EXPECT_EQ(small->storedBytes().heldBytesBy(a), 811u);
    // The same commit with a delete of what a holds: counted as a whole, it fits.
    {
        CallerScope scope(a);
        tx->deleteKey("a.1");
    }
    EXPECT_EQ(commit(*tx, a), "committed");
    EXPECT_EQ(small->key("a.2"), std::string(100, 'v'));
    EXPECT_EQ(small->storedBytes().heldBytesBy(a), entry("a.0", std::string(10, 'v')) + 311);

    // Written by a, committed by b: the part refused is another client's.
    auto both = written(b, {{"b.1", 300}});
    both->setKey("a.3", std::string(600, 'v'), a);
    EXPECT_EQ(commit(*both, b), tooMany + "bytes=532 | asked=811 | maximum=1000 | holder=another API client");
    EXPECT_EQ(small->key("b.1"), std::nullopt);

    // An increment beyond the part is refused the same way, and stores nothing.
    ASSERT_EQ(commit(*written(a, {{"a.4", 250}}), a), "committed"); // 993 of a's 1,000
    {
        CallerScope scope(a);
        EXPECT_EQ(Vorn::Test::messageOf([&] { small->incKey("a.n", 1); }),
                  tooMany + "bytes=993 | asked=212 | maximum=1000 | holder=this API client");
    }
    EXPECT_EQ(small->key("a.n"), std::nullopt);

    // The API clients hold half together; the plug-ins and the host the whole.
    ASSERT_EQ(commit(*written(b, {{"b.1", 780}}), b), "committed"); // b: 991, the clients 1,984
    const Caller c = Caller::newApiClient();
    EXPECT_EQ(commit(*written(c, {{"c.1", 100}}), c),
              tooMany + "bytes=1984 | asked=311 | maximum=2000 | holder=API clients");
    EXPECT_EQ(commit(*written(Caller::inProcess(), {{"p.1", 1800}}), Caller::inProcess()), "committed");
    EXPECT_EQ(commit(*written(Caller::inProcess(), {{"p.2", 100}}), Caller::inProcess()),
              tooMany + "bytes=3995 | asked=311 | maximum=4000");
    EXPECT_EQ(small->metrics().size, small->storedBytes().heldBytes());

    // A bound of 0 is none.
    small = std::make_shared<DataStore>(log, *engine, this->events, 0);
    EXPECT_EQ(commit(*written(a, {{"a.1", 100000}}), a), "committed");
    EXPECT_EQ(small->storedBytes().heldBytesBy(a), entry("a.1", std::string(100000, 'v')));
}

TEST_F(DataStoreTest, ChangeHandlerMayUseTheStore)
{
    // The handler runs on the committing thread once the store's thread is free again.
    auto inner = events->on<PlatformDatastoreChanged>("DataStore.change", [this](const PlatformDatastoreChanged& e) {
        if (e.affectedKeys.count("trigger") == 0)
            return;
        auto tx = store->begin();
        tx->setKey("echo", store->key("trigger").value_or("?"), Caller::current());
        tx->commit();
    });
    auto done = std::async(std::launch::async, [this] { set({{"trigger", "pulled"}}); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    EXPECT_EQ(store->key("echo"), "pulled");
}

} // namespace
