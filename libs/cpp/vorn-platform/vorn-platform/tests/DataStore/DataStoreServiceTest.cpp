// The "DataStore" service driven through the SDK's data-store proxy, its real client.
#include "StoreFixture.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Platform/Proxy/DataStore/Transaction.h>
#include <Vorn/Platform/ServiceException.h>

#include <atomic>

namespace {

using namespace VornPlatform::DataStore;
using Vorn::Platform::Proxy::DataStore::Transaction;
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

TEST_F(DataStoreServiceTest, SubtreeFoldsIntoATreeInKeyOrder)
{
    struct Case {
        const char* prefix;
        const char* entries;
        const char* tree;
    };
    const Case cases[] = {
        {"p", R"({"p":"x","p.a":"1","p.b.c":"2","pq":"3"})", R"({"a":"1","b":{"c":"2"}})"},
        {"p", R"({"pqr":"4"})", R"({"r":"4"})"},
        {"", R"({"ab":"1","c.d":"2","e":"3"})", R"({"":{"d":"2"},"b":"1"})"},
        {"p", R"({"p.a..b":"1"})", R"({"a":{"":{"b":"1"}}})"},
        // A key that is also the path of deeper keys: the deeper keys win, whatever the order.
        {"p", R"({"p.a":"leaf","p.a.b":"deep"})", R"({"a":{"b":"deep"}})"},
        {"p", R"({"p.a.b":"deep","p.a":"leaf"})", R"({"a":{"b":"deep"}})"},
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
    store(R"({"text":"abc","big":"2147483648"})");
    try {
        call("incKey", R"({"key":"text"})");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& e) {
        EXPECT_EQ(e.errorRef(), "invalidOperation");
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    EXPECT_NE(messageOf([&] { call("incKey", R"({"key":"big"})"); }).find("stoi argument out of range"),
              std::string::npos);
    // The service's own text keeps the members in their documented order.
    EXPECT_EQ(service->call("getMetrics", "{}").string(),
              R"({"result":0,"data":{"/Platform/DataStore":)"
              R"({"size":15,"commit":1,"rollback":0,"get":4,"getSubtree":0,"set":4,"delete":0}}})");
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

TEST(DataStoreServiceIdleTest, IdleTransactionsAreSweptWithoutAnyFurtherCall)
{
    // No other call reaches the service after the begin: only its own timer can end the transaction.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    VornPlatform::DataStore::Test::BusFixture bus({}, std::chrono::milliseconds(200), clock);
    Transaction idle = bus.proxy->begin();
    idle.setKeyBatch(R"({"k":"v"})");
    // The clock moves from one of the timer's waits to the next until the transaction is gone.
    EXPECT_TRUE(clock->advanceUntil([&] { return bus.service->openTransactions() == 0; }));
    EXPECT_NE(bus.log->getAndClear().find("DataStore: idle transaction rolled back | tx=1 | idleLimitMs=200"),
              std::string::npos);
    EXPECT_EQ(messageOf([&] { idle.commit(); }), "DataStore: unknown transaction");
    EXPECT_EQ(bus.proxy->getKey("k"), std::nullopt);
}

} // namespace
