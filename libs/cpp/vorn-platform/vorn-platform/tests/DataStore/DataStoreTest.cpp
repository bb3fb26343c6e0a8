// The store: prefix semantics, counters, increments, transactions that read their own writes,
// all-or-nothing commits and the change event.
#include "StoreFixture.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <VornPlatform/DataStore/CmdDeleteKey.h>
#include <VornPlatform/DataStore/CmdSetKey.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <climits>
#include <future>
#include <map>
#include <set>
#include <stdexcept>

namespace {

using namespace VornPlatform::DataStore;
using Vorn::Platform::Proxy::Events::PlatformDatastoreChanged;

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
            tx->setKey(key, value);
        tx->commit();
    }
    std::map<std::string, std::string> subtree(const std::string& prefix)
    {
        std::unordered_map<std::string, std::string> entries;
        store->begin()->keySubtree(prefix, entries);
        return {entries.begin(), entries.end()};
    }

    std::vector<std::set<std::string>> raised;
    Vorn::Events::Connection connection;
};

TEST_F(DataStoreTest, SetAndDeleteKeepSizeCountersAndEvents)
{
    set({{"a", "1"}, {"a.b", "22"}, {"ab", "333"}, {"b", "4"}, {"A", "5"}});
    EXPECT_EQ(store->metrics().size, 8u);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (std::set<std::string>{"a", "a.b", "ab", "b", "A"}));

    // The same value again: counted as a set, but nothing changes and nothing is raised.
    set({{"a.b", "22"}});
    Metrics metrics = store->metrics();
    EXPECT_EQ(metrics.size, 8u);
    EXPECT_EQ(metrics.set, 6);
    EXPECT_EQ(raised.size(), 1u);

    // A new value replaces the old one's bytes.
    set({{"b", "four"}});
    EXPECT_EQ(store->metrics().size, 11u);

    // "a" goes with the keys below it: a and a.b go, its sibling ab, b and A stay; one delete
    // is counted.
    auto tx = store->begin();
    tx->deleteKey("a");
    tx->commit();
    EXPECT_EQ(subtree(""), (std::map<std::string, std::string>{{"A", "5"}, {"ab", "333"}, {"b", "four"}}));
    metrics = store->metrics();
    EXPECT_EQ(metrics.delete_, 1);
    EXPECT_EQ(metrics.size, 8u);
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
            reset->setKey(key, value);
        reset->commit();

        std::map<std::string, std::string> expected;
        for (const std::string& key : c.covered)
            expected.emplace(key, all.at(key));
        EXPECT_EQ(subtree(c.prefix), expected);

        auto pending = store->begin();
        pending->deleteKey(c.prefix);
        std::unordered_map<std::string, std::string> left;
        pending->keySubtree("", left);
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
            overlay->setKey(key, value);
        std::unordered_map<std::string, std::string> seen;
        overlay->keySubtree(c.prefix, seen);
        EXPECT_EQ((std::map<std::string, std::string>(seen.begin(), seen.end())), expected);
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
            tx->setKey("n", c.stored);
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
         [](Transaction& t) { t.setKey("a", "new"); },
         {{"a", "new"}},
         {{"a", "new"}, {"a.b", "x"}}},
        {"set then delete",
         [](Transaction& t) {
             t.setKey("a.z", "1");
             t.deleteKey("a.z");
         },
         {{"a.z", std::nullopt}},
         {{"a", "old"}, {"a.b", "x"}}},
        {"delete then set",
         [](Transaction& t) {
             t.deleteKey("a");
             t.setKey("a.b", "y");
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
        std::unordered_map<std::string, std::string> entries;
        tx->keySubtree("a", entries);
        EXPECT_EQ((std::map<std::string, std::string>(entries.begin(), entries.end())), c.subtreeOfA);
        // Nothing of it reaches the store before the commit.
        EXPECT_EQ(store->key("a"), "old");
        tx->rollback();
    }
}

TEST_F(DataStoreTest, TheLaterOfTwoCommitsWins)
{
    auto first = store->begin();
    auto second = store->begin();
    first->setKey("k", "first");
    second->setKey("k", "second");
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
        void overlaySubtree(const std::string&, std::unordered_map<std::string, std::string>&) override {}
    };
    set({{"keep", "1"}, {"gone.x", "2"}});
    const Metrics before = store->metrics();
    const std::vector<std::shared_ptr<ICmd>> commands = {
        std::make_shared<CmdSetKey>("keep", "changed"), std::make_shared<CmdSetKey>("new", "n"),
        std::make_shared<CmdDeleteKey>("gone"), std::make_shared<Failing>(), std::make_shared<CmdSetKey>("late", "l")};
    const size_t events = raised.size();
    EXPECT_THROW(store->commit(commands), std::runtime_error);
    EXPECT_EQ(subtree(""), (std::map<std::string, std::string>{{"gone.x", "2"}, {"keep", "1"}}));
    EXPECT_EQ(raised.size(), events);
    const Metrics after = store->metrics();
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.commit, before.commit + 1);
}

TEST_F(DataStoreTest, ChangeHandlerMayUseTheStore)
{
    // The handler runs on the committing thread once the store's thread is free again.
    auto inner = events->on<PlatformDatastoreChanged>("DataStore.change", [this](const PlatformDatastoreChanged& e) {
        if (e.affectedKeys.count("trigger") == 0)
            return;
        auto tx = store->begin();
        tx->setKey("echo", store->key("trigger").value_or("?"));
        tx->commit();
    });
    auto done = std::async(std::launch::async, [this] { set({{"trigger", "pulled"}}); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
    EXPECT_EQ(store->key("echo"), "pulled");
}

} // namespace
