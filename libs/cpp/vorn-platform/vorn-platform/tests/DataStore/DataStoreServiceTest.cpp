// The "DataStore" service driven through the SDK's data-store proxy, its real client.
#include "StoreFixture.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/ServiceException.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace VornPlatform::DataStore;
using Vorn::Platform::Proxy::DataStore::Transaction;
using Vorn::Platform::Proxy::Events::PlatformDatastoreChanged;
using Vorn::Test::messageOf;

struct DataStoreServiceTest : Test::BusFixture, ::testing::Test {
    Vorn::Variant call(const std::string& operation, const std::string& params)
    {
        return caller.call("DataStore", operation, params);
    }
    void store(const std::string& pairs)
    {
        Transaction tx = proxy->begin();
        tx.setKeyBatch(pairs);
        tx.commit();
    }
};

TEST_F(DataStoreServiceTest, TransactionIdsRiseAndCloseOnce)
{
    Transaction first = proxy->begin();
    Transaction second = proxy->begin();
    EXPECT_EQ(first.id(), 1);
    EXPECT_EQ(second.id(), 2);
    first.setKeyBatch(R"({"k":"v"})");
    first.commit();
    EXPECT_FALSE(first.active());
    EXPECT_EQ(proxy->begin().id(), 3);
    EXPECT_EQ(proxy->getKey("k"), "v");

    // A second commit or rollback of a closed id is refused.
    for (const char* operation : {"commit", "rollback"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(messageOf([&] { call(operation, R"({"tx":1})"); }), "DataStore: unknown transaction");
    }
    // "tx" given as text is a type error, not a lookup.
    EXPECT_NE(messageOf([&] { call("commit", R"({"tx":"2"})"); }), "no exception");
    EXPECT_EQ(service->openTransactions(), 1u); // the second; the third was rolled back by its destructor
}

TEST_F(DataStoreServiceTest, ReadsThroughATransactionOrTheStore)
{
    store(R"({"k":"committed"})");
    Transaction tx = proxy->begin();
    tx.setKeyBatch(R"({"k":"pending","b":2,"a":true,"n":null})");
    EXPECT_EQ(tx.getKey<std::string>("k"), "pending");
    EXPECT_EQ(tx.getKey<std::string>("a"), "1");
    EXPECT_EQ(tx.getKey<int>("b"), 2);
    EXPECT_EQ(tx.getKey<std::string>("n"), "");
    // Without a transaction, or with "tx" null, the committed store answers.
    EXPECT_EQ(proxy->getKey("k"), "committed");
    EXPECT_EQ(call("getKey", R"({"key":"k","tx":null})"), Vorn::Variant("committed"));
    EXPECT_EQ(proxy->getKey("missing"), std::nullopt);
    EXPECT_EQ(tx.getKeySubtree("").toJson(), R"({"a":"1","b":"2","k":"pending","n":""})");
}

TEST_F(DataStoreServiceTest, NumbersAreStoredAsTheirText)
{
    // Numbers are stored as the text they were sent as, also beyond what the JSON reader holds.
    const std::string tx = call("begin", "{}").toJson();
    call("setKey", R"({"tx":)" + tx + R"(,"key":"big","value":12345678901234567890})");
    call("setKeyBatch", R"({"tx":)" + tx +
                            R"(,"keyValuePairs":{"neg":-98765432109876543210,"huge":1e400,)"
                            R"("s\"12345678901234567890":7,"f":2.5,"i":-3,"price":1234567.5,)"
                            R"("sum":0.30000000000000004,"whole":1.0,"exp":1e2,"max":1.7976931348623157e308}})");
    call("commit", R"({"tx":)" + tx + "}");
    EXPECT_EQ(proxy->getKey("big"), "12345678901234567890");
    EXPECT_EQ(proxy->getKey("neg"), "-98765432109876543210");
    EXPECT_EQ(proxy->getKey("huge"), "1e400");
    EXPECT_EQ(proxy->getKey("s\"12345678901234567890"), "7");
    EXPECT_EQ(proxy->getKey("f"), "2.5");
    EXPECT_EQ(proxy->getKey("i"), "-3");
    // Fractions and exponents too: as sent, never cut to six digits.
    EXPECT_EQ(proxy->getKey("price"), "1234567.5");
    EXPECT_EQ(proxy->getKey("sum"), "0.30000000000000004");
    EXPECT_EQ(proxy->getKey("whole"), "1.0");
    EXPECT_EQ(proxy->getKey("exp"), "1e2");
    EXPECT_EQ(proxy->getKey("max"), "1.7976931348623157e308");
    // A malformed number is still the reader's error.
    EXPECT_NE(messageOf([&] { call("setKey", R"({"tx":1,"key":"k","value":1-2})"); }), "no exception");
}

TEST_F(DataStoreServiceTest, OverlappingCallsOnOneTransactionAreRefused)
{
    // The change handler runs inside the commit's call: every call it makes on the same
    // transaction overlaps the commit, as a client's retry after a time-out would.
    Transaction tx = proxy->begin();
    const std::string id = std::to_string(tx.id());
    std::vector<std::string> refusals;
    auto connection = events->on<PlatformDatastoreChanged>("DataStore.change", [&](const PlatformDatastoreChanged& e) {
        if (e.affectedKeys.count("k") == 0)
            return;
        for (const char* operation : {"commit", "rollback", "setKey", "getKey"})
            refusals.push_back(
                messageOf([&] { call(operation, R"({"tx":)" + id + R"(,"key":"k","value":"overlap"})"); }));
        // Another transaction committed here stays committed.
        Transaction other = proxy->begin();
        other.setKeyBatch(R"({"b":"fromB"})");
        other.commit();
    });
    tx.setKeyBatch(R"({"k":"v","b":"fromA"})");
    tx.commit();
    ASSERT_EQ(refusals.size(), 4u);
    for (const std::string& refusal : refusals)
        EXPECT_EQ(refusal, "DataStore: transaction busy; calls on one transaction must not overlap | tx=" + id);
    EXPECT_EQ(messageOf([&] { call("commit", R"({"tx":)" + id + "}"); }), "DataStore: unknown transaction");
    EXPECT_EQ(proxy->getKey("k"), "v");
    EXPECT_EQ(proxy->getKey("b"), "fromB");
    EXPECT_EQ(call("getMetrics", "{}")["/Platform/DataStore"]["commit"], Vorn::Variant(2));
    EXPECT_EQ(service->openTransactions(), 0u);
}

TEST_F(DataStoreServiceTest, SubtreeFoldsIntoATreeInKeyOrder)
{
    struct Case {
        const char* prefix;
        const char* entries;
        const char* tree;
    };
    const Case cases[] = {
        // The prefix's own value is the tree's ".", as a key's beside the keys below it.
        {"p", R"({"p":"x","p.a":"1","p.b.c":"2","pq":"3"})", R"({".":"x","a":"1","b":{"c":"2"}})"},
        // Every key of the subtree is in the tree: an empty last part is a member "".
        {"p", R"({"p.":"dotend","p.a":"1"})", R"({"":"dotend","a":"1"})"},
        {"", R"({"":"root","a":"1",".":"dot"})", R"({"":{"":"dot"},".":"root","a":"1"})"},
        // A sibling that begins with the same text is not below the prefix.
        {"p", R"({"pqr":"4","p.q":"5"})", R"({"q":"5"})"},
        // The empty prefix has no separator to cut: a key's whole text is its path.
        {"", R"({"ab":"1","c.d":"2","e":"3"})", R"({"ab":"1","c":{"d":"2"},"e":"3"})"},
        {"p.", R"({"p.a":"1","p.":"2"})", R"({".":"2","a":"1"})"},
        {"p", R"({"p.a..b":"1"})", R"({"a":{"":{"b":"1"}}})"},
        // A key that is also the path of deeper keys keeps its value beside theirs, at any depth
        // and whichever is written first.
        {"p", R"({"p.a":"leaf","p.a.b":"deep"})", R"({"a":{".":"leaf","b":"deep"}})"},
        {"p", R"({"p.a.b":"deep","p.a":"leaf"})", R"({"a":{".":"leaf","b":"deep"}})"},
        {"", R"({"app.a":"1","app.a.x":"2","app.a.x.y":"3","app":"0","app.b":"4"})",
         R"({"app":{".":"0","a":{".":"1","x":{".":"2","y":"3"}},"b":"4"}})"},
        {"p", R"({"p.a.":"e","p.a":"v"})", R"({"a":{"":"e",".":"v"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        Transaction tx = proxy->begin();
        tx.setKeyBatch(c.entries);
        EXPECT_EQ(tx.getKeySubtreeAsTree(c.prefix).toJson(), c.tree);
    }
}

TEST_F(DataStoreServiceTest, StopDropsOpenTransactions)
{
    Transaction tx = proxy->begin();
    tx.setKeyBatch(R"({"k":"v"})");
    call("stopService", "{}");
    EXPECT_EQ(messageOf([&] { tx.commit(); }), "DataStore: unknown transaction");
    EXPECT_TRUE(tx.active());
    EXPECT_EQ(proxy->getKey("k"), std::nullopt);
    EXPECT_EQ(call("getServiceConfig", "{}").toJson(), R"({"startAfter":[],"startBefore":["Platform"]})");
}

TEST_F(DataStoreServiceTest, IncrementErrorsReachTheCaller)
{
    EXPECT_EQ(call("incKey", R"({"key":"n"})"), Vorn::Variant(1));
    EXPECT_EQ(call("incKey", R"({"key":"n","step":41})"), Vorn::Variant(42));
    EXPECT_EQ(call("incKey", R"({"key":"n","step":10000000000})"), Vorn::Variant(int64_t(10000000042)));
    store(R"({"text":"abc","version":"1.0.0.0","big":"99999999999999999999","top":"9223372036854775807"})");
    struct Case {
        const char* params;
        const char* error;
    };
    for (const Case& c :
         {Case{R"({"key":"text"})", R"(DataStore: the stored value is not an integer | key=text | value="abc")"},
          {R"({"key":"version"})", R"(DataStore: the stored value is not an integer | key=version | value="1.0.0.0")"},
          {R"({"key":"big"})",
           R"(DataStore: the stored value is beyond the 64-bit range | key=big | value="99999999999999999999")"},
          {R"({"key":"top"})", "DataStore: the increment leaves the 64-bit range | key=top | "
                               "value=9223372036854775807 | step=1"}}) {
        SCOPED_TRACE(c.params);
        try {
            call("incKey", c.params);
            FAIL() << "no exception";
        } catch (const Vorn::Platform::ServiceException& e) {
            EXPECT_EQ(e.errorRef(), "invalidOperation");
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(proxy->getKey("top"), "9223372036854775807");
    EXPECT_EQ(proxy->getKey("version"), "1.0.0.0");
    // The service's own text keeps the members in their documented order.
    EXPECT_EQ(service->call("getMetrics", "{}").string(),
              R"({"result":0,"data":{"/Platform/DataStore":)"
              R"({"size":1118,"commit":1,"rollback":0,"get":9,"getSubtree":0,"set":7,"delete":0,)"
              R"("openTransactions":0,"openTransactionBytes":0}}})");
}

TEST_F(DataStoreServiceTest, AMissingTransactionNumberIsTheCallersMistakeNamingTx)
{
    // Every operation but getKey needs a transaction; getKeySubtree has no form without one.
    Transaction open = proxy->begin();
    struct Case {
        const char* operation;
        const char* params;
        std::string error;
    };
    const std::string missing = "Missing parameter | parameter=tx | expected=the number of a transaction from begin";
    const std::string invalid = "Invalid parameter | parameter=tx | expected=the number of a transaction from begin";
    const Case cases[] = {
        {"getKeySubtree", R"({"key":"a"})", missing},
        {"getKeySubtreeAsTree", R"({"key":"a","tx":null})", invalid + " | got=null"},
        {"setKey", R"({"key":"a","value":"1"})", missing},
        {"setKeyBatch", R"({"keyValuePairs":{"a":"1"}})", missing},
        {"deleteKey", R"({"key":"a"})", missing},
        {"commit", "{}", missing},
        {"rollback", R"({"tx":"1"})", invalid + " | got=\"1\""},
        {"commit", R"({"tx":1.0})", invalid + " | got=1.0"},
        {"commit", R"({"tx":99999999999999999999})", invalid + " | got=99999999999999999999"},
        {"commit", R"({"tx":0})", invalid + " | got=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        try {
            call(c.operation, c.params);
            ADD_FAILURE() << "accepted";
        } catch (const Vorn::Platform::ServiceException& e) {
            EXPECT_EQ(e.errorRef(), "invalidOperation");
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(service->openTransactions(), 1u);
    open.setKeyBatch(R"({"a":"1"})");
    open.commit();
    EXPECT_EQ(proxy->getKey("a"), "1");
}

TEST_F(DataStoreServiceTest, BatchOfAnythingButOneObjectIsRefusedBeforeSending)
{
    Transaction tx = proxy->begin();
    // Text after the object is refused like any other bad text, not dropped.
    for (const char* text : {R"("text")", "[1,2]", "{bad", R"({"a":"1"},"tx":99)", R"({"a":"1"} {"b":"2"})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(tx.setKeyBatch(text), Vorn::ArgumentException);
    }
    EXPECT_EQ(tx.getKeySubtree("").toJson(), "{}");
    tx.setKeyBatch(R"({"a":"1"} )");
    EXPECT_EQ(tx.getKeySubtree("").toJson(), R"({"a":"1"})");
}

TEST(DataStoreServiceIdleTest, IdleTransactionsAreRolledBack)
{
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    VornPlatform::DataStore::Test::BusFixture bus({}, std::chrono::minutes(10), clock);
    Transaction idle = bus.proxy->begin();
    idle.setKeyBatch(R"({"k":"v"})");
    clock->advance(std::chrono::minutes(5));
    Transaction busy = bus.proxy->begin();
    clock->advance(std::chrono::minutes(6));
    busy.setKeyBatch(R"({"b":"1"})"); // used: its idle time starts again
    bus.proxy->begin().rollback();    // the sweep runs when a transaction begins
    EXPECT_EQ(messageOf([&] { idle.commit(); }), "DataStore: unknown transaction");
    busy.commit();
    EXPECT_EQ(bus.proxy->getKey("b"), "1");
    EXPECT_NE(bus.log->getAndClear().find("DataStore: idle transaction rolled back | tx=1 | idleLimitMs=600000"),
              std::string::npos);
}

TEST(DataStoreServiceIdleTest, ALimitBeyondTheClocksNanosecondsOrOfZeroRollsNothingBack)
{
    struct Case {
        const char* why;
        std::chrono::milliseconds limit;
        std::chrono::milliseconds idle;
    };
    for (const Case& c : {
             // More nanoseconds than 64 bits hold: compared in them, it wrapped round to a negative time
             // that any idle time passed.
             Case{"3000000 h", std::chrono::hours(3000000), std::chrono::seconds(5)},
             // As a time-out of 0 waits without limit: a blank setting, or one whose variable is empty,
             // reads as 0 too. Read as a limit, it rolled back every transaction within its first sweep.
             Case{"0", std::chrono::milliseconds(0), std::chrono::hours(48)},
         }) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<Vorn::Test::ManualClock>();
        VornPlatform::DataStore::Test::BusFixture bus({}, c.limit, clock);
        Transaction kept = bus.proxy->begin();
        kept.setKeyBatch(R"({"k":"v"})");
        clock->advance(c.idle);
        bus.proxy->begin().rollback(); // the sweep runs when a transaction begins
        kept.commit();
        EXPECT_EQ(bus.proxy->getKey("k"), "v");
        EXPECT_EQ(bus.log->getAndClear().find("idle transaction rolled back"), std::string::npos);
    }
}

TEST(DataStoreServiceIdleTest, IdleTransactionsAreSweptWithoutAnyFurtherCall)
{
    // No other call reaches the service after the begin: only its own timer can end the transaction.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    VornPlatform::DataStore::Test::BusFixture bus({}, std::chrono::milliseconds(200), clock);
    Transaction idle = bus.proxy->begin();
    idle.setKeyBatch(R"({"k":"v"})");
    // The clock moves from one of the timer's waits to the next until the transaction is gone.
    EXPECT_TRUE(clock->advanceUntil([&] { return bus.service->openTransactions() == 0; }));
    // The timer's thread logs the rollback after it has taken the transaction out.
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        const auto records = bus.log->records();
        return std::any_of(records.begin(), records.end(), [](const Vorn::Test::CaptureLog::Record& record) {
            return record.message == "DataStore: idle transaction rolled back | tx=1 | idleLimitMs=200";
        });
    }));
    EXPECT_EQ(messageOf([&] { idle.commit(); }), "DataStore: unknown transaction");
    EXPECT_EQ(bus.proxy->getKey("k"), std::nullopt);
}

TEST(DataStoreServiceIdleTest, ACallStillBeingReadKeepsTheTransactionItNames)
{
    // The transaction is fresh when the call arrives, but reading the call's large batch takes
    // longer than the idle limit: the sweep, running meanwhile on its own timer every 25 ms, leaves
    // it alone. The batch is built before the begin, so the call follows it at once; reading it takes
    // a fifth of a second and more optimised (with its limit of 60 ms, the sweep runs several times
    // meanwhile), longer unoptimised or on a loaded machine.
    constexpr auto limit = std::chrono::milliseconds(60);
    constexpr int keys = 400000;
    std::string call = R"({"keyValuePairs":{)";
    for (int i = 0; i < keys; ++i)
        call += Vorn::format(R"(%s"key.%06d":"value %d")", i == 0 ? "" : ",", i, i);
    call += R"(},"tx":1})";
    VornPlatform::DataStore::Test::BusFixture bus({}, limit);
    // The host's own call: a batch this large is beyond what an API client may hold.
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    ASSERT_EQ(bus.caller.call("DataStore", "begin", "{}").toJson(), "1");
    // Straight to the service: the bus's Trace output (on in tests) reads the params before it.
    const auto arrived = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { bus.service->call("setKeyBatch", call); }), "no exception");
    const auto read = std::chrono::steady_clock::now() - arrived;
    ASSERT_GT(read, 2 * limit) << "the batch was read too fast to show anything";
    const std::string logged = bus.log->getAndClear();
    EXPECT_EQ(logged.find("idle transaction rolled back"), std::string::npos) << logged;
}

/// A manual clock that, once armed for a thread, leaves its next read on that thread the time it was
/// and moves on past it at once: what that read stamps is from before the jump, all else after it.
class JumpAfterARead : public Vorn::TimeSource {
public:
    explicit JumpAfterARead(std::shared_ptr<Vorn::Test::ManualClock> clock) : m_clock(std::move(clock)) {}

    void armForThisThread(std::chrono::nanoseconds by)
    {
        std::lock_guard lock(m_mutex);
        m_thread = std::this_thread::get_id();
        m_by = by;
    }
    bool jumped() const
    {
        std::lock_guard lock(m_mutex);
        return m_jumped;
    }

    SteadyPoint steadyTime() const override
    {
        const SteadyPoint now = m_clock->steadyTime();
        std::lock_guard lock(m_mutex);
        if (m_thread == std::this_thread::get_id()) {
            m_thread = {};
            m_clock->advance(m_by);
            m_jumped = true;
        }
        return now;
    }
    SystemPoint systemTime() const override { return m_clock->systemTime(); }
    std::chrono::nanoseconds blockingTime(SteadyPoint end) const override { return m_clock->blockingTime(end); }

private:
    std::shared_ptr<Vorn::Test::ManualClock> m_clock;
    mutable std::mutex m_mutex;
    mutable std::thread::id m_thread;
    mutable bool m_jumped = false;
    std::chrono::nanoseconds m_by{0};
};

TEST(DataStoreServiceIdleTest, ACallStillBeingReadAtTheShippedLimitKeepsTheTransactionItNames)
{
    // At the shipped limit (docs/settings.md: 1 h), where the sweep's own period is a minute: the
    // clock passes the limit just after a large batch's call arrived, and a begin sweeps while the
    // batch is still read. Judged as at the call's arrival, the transaction was used a moment ago.
    constexpr int keys = 400000;
    std::string call = R"({"keyValuePairs":{)";
    for (int i = 0; i < keys; ++i)
        call += Vorn::format(R"(%s"key.%06d":"value %d")", i == 0 ? "" : ",", i, i);
    call += R"(},"tx":1})";
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    auto time = std::make_shared<JumpAfterARead>(clock);
    VornPlatform::DataStore::Test::BusFixture bus({}, DataStoreService::defaultIdleLimit, time);
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    ASSERT_EQ(bus.caller.call("DataStore", "begin", "{}").toJson(), "1");
    auto reading = std::async(std::launch::async, [&] {
        const Vorn::Platform::CallerScope caller(Vorn::Platform::Caller::inProcess());
        time->armForThisThread(DataStoreService::defaultIdleLimit + std::chrono::minutes(1));
        return messageOf([&] { bus.service->call("setKeyBatch", call); });
    });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return time->jumped(); }));
    bus.proxy->begin().rollback(); // a begin sweeps
    const bool sweptWhileRead = reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    std::cout << "[ measured ] the sweep ran " << (sweptWhileRead ? "while the batch was read" : "after the call")
              << "\n";
    EXPECT_EQ(reading.get(), "no exception");
    const std::string logged = bus.log->getAndClear();
    EXPECT_EQ(logged.find("idle transaction rolled back"), std::string::npos) << logged;
    // Used a moment ago by the clock, so not idle now either.
    bus.proxy->begin().rollback();
    EXPECT_EQ(messageOf([&] { bus.caller.call("DataStore", "commit", R"({"tx":1})"); }), "no exception");
    EXPECT_EQ(bus.proxy->getKey("key.399999"), "value 399999");
}

TEST(DataStoreServiceIdleTest, ATransactionInUseIsNeverIdle)
{
    // Time passes the limit while the commit runs, and the sweep runs then: the commit completes
    // and nothing is rolled back under it.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    VornPlatform::DataStore::Test::BusFixture bus({}, std::chrono::seconds(3), clock);
    auto connection =
        bus.events->on<PlatformDatastoreChanged>("DataStore.change", [&](const PlatformDatastoreChanged& e) {
            if (e.affectedKeys.count("slow") == 0)
                return;
            clock->advance(std::chrono::seconds(10));
            bus.proxy->begin().rollback(); // a begin sweeps
        });
    Transaction tx = bus.proxy->begin();
    tx.setKeyBatch(R"({"slow":"1"})");
    tx.commit();
    EXPECT_FALSE(tx.active());
    EXPECT_EQ(bus.proxy->getKey("slow"), "1");
    EXPECT_EQ(bus.log->getAndClear().find("idle transaction rolled back"), std::string::npos);
    EXPECT_EQ(bus.service->openTransactions(), 0u);
}

} // namespace
