// The "MemCache" service over a real string cache: operations, counters and values that need
// escaping on the wire.
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Cache/StringCache.h>
#include <Vorn/Json/Object.h>
#include <VornPlatform/MemCache/MemCacheService.h>
#include <VornPlatform/Platform/BootStepMemCache.h>

namespace {

// reply turns every call into one comparable text. A string answer is kept as it is, any other
// answer becomes its JSON, and a thrown exception becomes "error: " followed by its message. This
// lets success rows and failure rows sit in the same table.
std::string reply(VornPlatform::MemCache::MemCacheService& service, const std::string& operation,
                  const std::string& params)
{
    try {
        const Vorn::Variant answer = service.call(operation, params);
        return answer.isString() ? std::string(answer.string()) : answer.toJson();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(MemCacheServiceTest, OperationsAndCounters)
{
    // The cache is built with 64 as its only argument. Later the 100-character value for "big" is
    // expected to read back as null, so a value of that length is not kept.
    VornPlatform::MemCache::MemCacheService service(std::make_shared<Vorn::Cache::StringCache>(64));
    // The value holds quotes, a newline, a tab, a control byte and non-ASCII bytes. The round trip
    // therefore checks escaping in both directions: in the request built by Json::Object and in
    // the reply compared against Variant(tricky).toJson().
    const std::string tricky = "\"quoted\"\n\ttab \x01 \xC3\xA9t\xC3\xA9";
    struct Case {
        std::string operation;
        std::string params;
        std::string reply;
    };
    // The rows run in order against one service and share its cache. The counted lookups are the
    // getKey rows: "never", "big" and "k" after deleteKey miss, and only the first read of "k"
    // hits.
    const std::vector<Case> cases = {
        {"getKey", R"({"key":"never"})", R"({"result":0,"data":null})"},
        {"setKey", Vorn::Json::Object().add("key", "k").add("value", tricky).toJson(), R"({"result":0})"},
        {"getKey", R"({"key":"k"})", "{\"result\":0,\"data\":" + Vorn::Variant(tricky).toJson() + "}"},
        {"isKeySet", R"({"key":"k"})", R"({"result":0,"data":true})"},
        {"isKeySet", R"({"key":"never"})", R"({"result":0,"data":false})"},
        {"setKey", Vorn::Json::Object().add("key", "big").add("value", std::string(100, 'x')).toJson(),
         R"({"result":0})"},
        {"getKey", R"({"key":"big"})", R"({"result":0,"data":null})"},
        {"setKey", R"({"key":"k"})",
         "error: Missing parameter | parameter=value | expected=a text, a number, true or false"},
        {"deleteKey", R"({"key":"k"})", R"({"result":0})"},
        {"getKey", R"({"key":"k"})", R"({"result":0,"data":null})"},
    };
    for (const Case& c : cases) {
        // A failing expectation is labelled with the operation and params of its row.
        SCOPED_TRACE(c.operation + " " + c.params);
        EXPECT_EQ(reply(service, c.operation, c.params), c.reply);
    }
    // Three misses and one hit; isKeySet counts nothing.
    const std::string metrics = reply(service, "getMetrics", "{}");
    // The metrics are matched by substring, so other fields around the counters do not affect the
    // test. The counters are expected inside the "/Platform/MemCache" object.
    EXPECT_NE(metrics.find(R"("/Platform/MemCache":{)"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(R"("hits":1,"misses":3)"), std::string::npos) << metrics;
    // clear is given an empty params text rather than "{}" and still answers result 0.
    EXPECT_EQ(reply(service, "clear", ""), R"({"result":0})");
}

TEST(MemCacheServiceTest, ACacheOfSizeZeroStoresNothingWhileSetKeySucceeds)
{
    // [memCache] size=0, as the boot step makes the cache: every entry counts its upkeep, so not even
    // an empty key with an empty value is stored.
    VornPlatform::MemCache::MemCacheService service(
        std::make_shared<Vorn::Cache::StringCache>(0, VornPlatform::BootStepMemCache::entryUpkeepBytes));
    // setKey reports result 0 even though nothing was stored, as the getKey and isKeySet calls
    // right after it show.
    EXPECT_EQ(reply(service, "setKey", R"({"key":"k","value":"v"})"), R"({"result":0})");
    EXPECT_EQ(reply(service, "getKey", R"({"key":"k"})"), R"({"result":0,"data":null})");
    EXPECT_EQ(reply(service, "isKeySet", R"({"key":"k"})"), R"({"result":0,"data":false})");
    EXPECT_EQ(reply(service, "setKey", R"({"key":"","value":""})"), R"({"result":0})");
    EXPECT_EQ(reply(service, "isKeySet", R"({"key":""})"), R"({"result":0,"data":false})");
    EXPECT_EQ(reply(service, "getKey", R"({"key":""})"), R"({"result":0,"data":null})");
}

// Each expected outcome is either "ok" or the exception text prefixed with "invalidOperation: ". A
// refusal names the parameter, the accepted kinds and, for a wrong kind, what was received.
TEST(MemCacheServiceTest, RefusesParametersOfAnotherKindNamingThem)
{
    VornPlatform::MemCache::MemCacheService service(std::make_shared<Vorn::Cache::StringCache>(64));
    struct Case {
        std::string operation;
        std::string params;
        std::string outcome;
    };
    // key and value hold the shared start of a wrong-kind refusal, and each row appends the kind
    // it got, for example key + "an object". A key holding NUL is refused with its escaped text
    // and a reason, while a value holding NUL is accepted.
    const std::string key =
        "invalidOperation: Invalid parameter | parameter=key | expected=a text, a number, true or false | got=";
    const std::string value =
        "invalidOperation: Invalid parameter | parameter=value | expected=a text, a number, true or false | got=";
    const std::vector<Case> cases = {
        {"setKey", R"({"key":{},"value":"v"})", key + "an object"},
        // Taken as their texts: true as "1", null as "".
        {"setKey", R"({"key":"k","value":true})", "ok"},
        {"setKey", R"({"key":"k","value":null})", "ok"},
        // The value is read first.
        {"setKey", "{}",
         "invalidOperation: Missing parameter | parameter=value | expected=a text, a number, true or false"},
        {"getKey", "{}",
         "invalidOperation: Missing parameter | parameter=key | expected=a text, a number, true or false"},
        {"getKey", R"({"key":["k"]})", key + "an array"},
        {"isKeySet", R"({"key":null})", "ok"},
        {"deleteKey", R"({"key":"a\u0000b"})", key + "\"a\\x00b\" | error=the text holds a NUL character"},
        {"deleteKey", R"(["k"])", "invalidOperation: Invalid parameters | expected=an object | got=an array"},
        // Taken: a number as its text, a value holding NUL as it came.
        {"setKey", R"({"key":5,"value":1.50})", "ok"},
        {"setKey", R"({"key":"nul","value":"a\u0000b"})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.params);
        // Only whether the call throws, and with what text, is compared. The stored values are
        // checked afterwards through reply.
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service.call(c.operation, c.params); }), c.outcome);
    }
    // The key 5 was stored under the text "5". The value 1.50 reads back as "1.5", so a number is
    // stored as text written from its parsed value, not from its source spelling.
    EXPECT_EQ(reply(service, "getKey", R"({"key":"5"})"), R"({"result":0,"data":"1.5"})");
    EXPECT_EQ(reply(service, "getKey", R"({"key":"nul"})"), R"({"result":0,"data":"a\u0000b"})");
}

} // namespace
