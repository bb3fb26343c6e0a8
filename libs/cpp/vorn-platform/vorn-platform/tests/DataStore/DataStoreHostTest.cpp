// The data store as callers over the RPC API meet it in the real host, at its shipped settings: keys
// as deep as a reply can carry and no deeper, and what open transactions hold within its budget, each
// write's bytes its writer's.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <string>

namespace {

/// The host program with nothing but its own services, its RPC API on a port of the test's.
class DataStoreHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override { ASSERT_TRUE(boot().booted()); }

    /// The reply envelope to one request line.
    Vorn::Variant call(const std::string& line)
    {
        const std::string reply = m_host->call(line);
        try {
            return Vorn::Json::parse(reply);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not JSON (" << e.what() << "): " << reply.substr(0, 200);
            return Vorn::Variant();
        }
    }
    int64_t begin()
    {
        const Vorn::Variant reply = call("DataStore begin {}");
        return reply.isMap() && reply.contains("data") ? static_cast<int64_t>(reply["data"]) : 0;
    }
    static std::string errorOf(const Vorn::Variant& reply)
    {
        return reply.isMap() && static_cast<int>(reply["result"]) == 1359
                   ? static_cast<std::string>(reply["errRef"]) + ": " + static_cast<std::string>(reply["errMsg"])
                   : "no error: " + reply.toJson().substr(0, 200);
    }
    Vorn::Variant metrics() { return call("DataStore getMetrics {}")["data"]["/Platform/DataStore"]; }
    /// The reply envelope to one request line of a client of its own.
    Vorn::Variant callAsAnotherClient(const std::string& line)
    {
        return Vorn::Json::parse(m_host->callAsAnotherClient(line));
    }
};

/// "d" and `parts - 1` parts "a" after it.
std::string keyOfParts(size_t parts)
{
    std::string key = "d";
    for (size_t i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

TEST_F(DataStoreHostTest, KeysAreAsDeepAsAReplyCarriesAndNoDeeper)
{
    const int64_t tx = begin();
    ASSERT_GT(tx, 0);
    const std::string tx_ = std::to_string(tx);
    // The deepest key: its tree comes back inside the envelope, and reads.
    ASSERT_EQ(call("DataStore setKey {\"tx\":" + tx_ + ",\"key\":\"" + keyOfParts(504) + "\",\"value\":\"v\"}"),
              Vorn::Json::parse(R"({"result":0})"));
    for (const char* prefix : {"d", ""}) {
        SCOPED_TRACE(prefix);
        const Vorn::Variant tree =
            call("DataStore getKeySubtreeAsTree {\"tx\":" + tx_ + ",\"key\":\"" + prefix + "\"}");
        ASSERT_TRUE(tree.isMap()) << errorOf(tree);
        EXPECT_EQ(static_cast<int>(tree["result"]), 0) << errorOf(tree);
    }
    // One part more, or as many as the longest key holds, is refused as it comes, by every operation
    // that stores keys.
    for (const size_t parts : {size_t(505), size_t(2048)}) {
        SCOPED_TRACE(parts);
        const std::string key = keyOfParts(parts);
        const std::string refused =
            "invalidOperation: DataStore: the key has too many parts | parts=" + std::to_string(parts) +
            " | limit=504 | key=\"d.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a";
        for (const std::string& line :
             {"DataStore setKey {\"tx\":" + tx_ + ",\"key\":\"" + key + "\",\"value\":\"v\"}",
              "DataStore setKeyBatch {\"tx\":" + tx_ + ",\"keyValuePairs\":{\"" + key + "\":\"v\"}}",
              "DataStore incKey {\"key\":\"" + key + "\"}"}) {
            EXPECT_EQ(errorOf(call(line)).substr(0, refused.size()), refused);
        }
    }
    const Vorn::Variant tree = call("DataStore getKeySubtreeAsTree {\"tx\":" + tx_ + ",\"key\":\"d\"}");
    EXPECT_EQ(static_cast<int>(tree["result"]), 0) << errorOf(tree);
    EXPECT_EQ(call("DataStore commit {\"tx\":" + tx_ + "}"), Vorn::Json::parse(R"({"result":0})"));
}

TEST_F(DataStoreHostTest, OpenTransactionsHoldNoMoreThanTheBudgetAndShowIt)
{
    // At the shipped settings: 1,000 transactions, 64 MiB of pending writes, of which one API client
    // holds a quarter.
    std::vector<int64_t> open;
    for (int i = 0; i < 250; ++i) {
        open.push_back(begin());
        ASSERT_GT(open.back(), 0) << i;
    }
    EXPECT_EQ(errorOf(call("DataStore begin {}")),
              "invalidOperation: Too many transactions are open: commit or roll back some first | transactions=250 | "
              "maximum=250 | holder=this API client");
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactions"]), 250);

    // 256 KiB a write: what 63 of them hold fits the client's 16 MiB, the next does not.
    const std::string value(256 * 1024, 'v');
    const int64_t perWrite = static_cast<int64_t>(value.size()) + 1 + 128; // the key "k", the upkeep
    int written = 0;
    Vorn::Variant reply;
    for (; written < 100; ++written) {
        reply = call("DataStore setKey {\"tx\":" + std::to_string(open[static_cast<size_t>(written)]) +
                     ",\"key\":\"k\",\"value\":\"" + value + "\"}");
        if (static_cast<int>(reply["result"]) != 0)
            break;
    }
    EXPECT_EQ(written, static_cast<int>(16 * 1024 * 1024 / perWrite));
    EXPECT_EQ(errorOf(reply), "invalidOperation: Too many bytes are pending in open transactions: commit or roll back "
                              "some first | bytes=" +
                                  std::to_string(written * perWrite) + " | asked=" + std::to_string(perWrite) +
                                  " | maximum=16777216 | holder=this API client");
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactionBytes"]), written * perWrite);

    // What a transaction held is free again once it ends, committed or rolled back.
    EXPECT_EQ(call("DataStore rollback {\"tx\":" + std::to_string(open[0]) + "}"),
              Vorn::Json::parse(R"({"result":0})"));
    EXPECT_EQ(call("DataStore commit {\"tx\":" + std::to_string(open[1]) + "}"), Vorn::Json::parse(R"({"result":0})"));
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactionBytes"]), (written - 2) * perWrite);
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactions"]), 248);
    EXPECT_GT(begin(), 0);
    reply = call("DataStore setKey {\"tx\":" + std::to_string(open[static_cast<size_t>(written)]) +
                 ",\"key\":\"k\",\"value\":\"" + value + "\"}");
    EXPECT_EQ(static_cast<int>(reply["result"]), 0) << errorOf(reply);
}

TEST_F(DataStoreHostTest, EachWriteIntoATransactionCountsAgainstItsWriterNotItsBeginner)
{
    // Another client begins the transaction and goes; this client writes into it up to its own quarter
    // of the 64 MiB.
    const Vorn::Variant begun = callAsAnotherClient("DataStore begin {}");
    ASSERT_EQ(static_cast<int>(begun["result"]), 0) << errorOf(begun);
    const std::string theirs = std::to_string(static_cast<int64_t>(begun["data"]));
    const std::string value(256 * 1024, 'v');
    const int64_t perWrite = static_cast<int64_t>(value.size()) + 1 + 128;
    const std::string write = "DataStore setKey {\"tx\":" + theirs + ",\"key\":\"k\",\"value\":\"" + value + "\"}";
    int written = 0;
    Vorn::Variant reply;
    while (static_cast<int>((reply = call(write))["result"]) == 0 && written < 100)
        ++written;
    EXPECT_EQ(written, static_cast<int>(16 * 1024 * 1024 / perWrite));
    const std::string full =
        "invalidOperation: Too many bytes are pending in open transactions: commit or roll back some first | bytes=" +
        std::to_string(written * perWrite) + " | asked=" + std::to_string(perWrite) +
        " | maximum=16777216 | holder=this API client";
    EXPECT_EQ(errorOf(reply), full);
    // The bytes are this client's: its own transaction has no room for them either...
    const std::string mine = std::to_string(begin());
    EXPECT_EQ(errorOf(call("DataStore setKey {\"tx\":" + mine + ",\"key\":\"k\",\"value\":\"" + value + "\"}")), full);
    // ...while a third client still writes into the same transaction.
    EXPECT_EQ(callAsAnotherClient(write), Vorn::Json::parse(R"({"result":0})"));
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactionBytes"]), (written + 1) * perWrite);

    // Committed from here, the transaction gives every writer its bytes back.
    EXPECT_EQ(call("DataStore commit {\"tx\":" + theirs + "}"), Vorn::Json::parse(R"({"result":0})"));
    EXPECT_EQ(static_cast<int64_t>(metrics()["openTransactionBytes"]), 0);
    EXPECT_EQ(call("DataStore setKey {\"tx\":" + mine + ",\"key\":\"k\",\"value\":\"" + value + "\"}"),
              Vorn::Json::parse(R"({"result":0})"));
}

} // namespace
