// Every text the real host keeps from a caller beyond the call has a byte bound: at the shipped
// settings, over the RPC API, a 15 MiB text is refused naming its parameter and the host does not
// grow by it, a text of exactly the bound is taken; the cache and the data store count each key with
// its value; and a broker URL holds a bounded number of subscriptions.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Variant.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/MemCache/MemCacheService.h>
#include <VornPlatform/Messaging/Client/Manager.h>
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/ResourceMonitoring/Service.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace KeptTextBytes {

const std::string ok = R"({"result":0})";

using VornPlatform::Test::replyError;
using VornPlatform::Test::replySucceeded;

/// `text` with the "@" replaced by `value`.
std::string with(std::string text, const std::string& value)
{
    return text.replace(text.find('@'), 1, value);
}

/// The resident memory of the process, in KiB, from /proc.
long residentKib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

const std::string unreachableBroker = "ws://127.0.0.1:9/";

/// The host's environment. AddressSanitizer keeps freed blocks poisoned in a quarantine (256 MiB by
/// default) that counts in the host's resident memory as if the host still held them: here it keeps
/// at most 8 MiB, less than one refused text, so a refused text is given back at once, as without
/// the sanitizer, and only what the host keeps shows.
std::vector<std::string> hostEnvironment()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + (options != nullptr ? std::string(options) + ":" : std::string()) +
            "quarantine_size_mb=8"};
#else
    return {};
#endif
}

class KeptTextBytesHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override { ASSERT_TRUE(boot({}, {}, hostEnvironment()).booted()); }
};

TEST_F(KeptTextBytesHostTest, AKeptTextBeyondItsBoundIsRefusedNamingItAndOneOfTheBoundIsTaken)
{
    using VornPlatform::Http::HttpService;
    namespace Client = VornPlatform::Messaging::Client;
    struct Case {
        std::string call; // "@" stands for the text
        std::string parameter;
        size_t maximum;
    };
    const std::string tx = m_host->call("DataStore begin {}");
    ASSERT_TRUE(replySucceeded(tx)) << tx;
    const std::string inTx =
        R"(DataStore @ {"tx":)" + std::to_string(static_cast<int64_t>(Vorn::Json::parse(tx)["data"]));
    const size_t storeKey = VornPlatform::DataStore::DataStoreService::maxKeyBytes;
    const size_t huge = size_t(15) << 20;
    const std::string hugeText(huge, 'h');
    const std::vector<Case> cases = {
        // A key the data store keeps, stored or named by a pending delete; a batch's echoed cut, as a
        // member's name always is.
        {with(inTx, "setKey") + R"(,"key":"@","value":"v"})", "key", storeKey},
        {with(inTx, "setKeyBatch") + R"(,"keyValuePairs":{"@":"v"}})",
         "keyValuePairs." + Vorn::Platform::echoedText(hugeText), storeKey},
        {with(inTx, "deleteKey") + R"(,"key":"@"})", "key", storeKey},
        {R"(DataStore incKey {"key":"@"})", "key", storeKey},
        {R"(MemCache setKey {"key":"@","value":""})", "key", VornPlatform::MemCache::MemCacheService::maxKeyBytes},
        {R"(MessagingClient subscribe {"url":")" + unreachableBroker +
             R"(","topic":"@","filter":[],"callback":{"service":"S","operation":"o"}})",
         "topic", Client::Service::maxTopicBytes},
        {R"(TaskQueue addQueue {"name":"@"})", "name", VornPlatform::Tasks::TasksService::maxQueueNameBytes},
        {R"(ResourceMonitor createMonitor {"queue":"platform/services","sampleGatheringPeriod":1,)"
         R"("monitorConfig":{"monitorCPU":false,"monitorMemory":false,"monitorDisks":false,"processes":["@"],)"
         R"("processGroups":[]}})",
         "monitorConfig.processes[0]", VornPlatform::ResourceMonitoring::Service::maxNameBytes},
        {R"(HttpServerManager startServer {"tcpServer":{"name":"Kept","port":null,"localhostOnly":true,"security":0,)"
         R"("tls":{"certAuthLocation":{"type":4,"value":"@"}}},"handler":{"service":"Web","operation":"handle"}})",
         "tcpServer.tls.certAuthLocation.value", HttpService::maxCertAuthLocationBytes},
        {R"(MessagingClient hello {"url":")" + unreachableBroker +
             R"(","clientId":"c1","clientVersion":"1","clientName":"@","supportedCommands":[],"additionalInfo":null})",
         "clientName", Client::Service::maxNameBytes},
    };
    const int pid = m_host->process().pid();
    const long before = residentKib(pid);
    for (const Case& one : cases) {
        EXPECT_EQ(replyError(m_host->call(with(one.call, hugeText))),
                  "invalidOperation: Parameter is too long | parameter=" + one.parameter +
                      " | bytes=" + std::to_string(huge) + " | maximum=" + std::to_string(one.maximum))
            << one.call.substr(0, 60);
    }
    const long after = residentKib(pid);
    ASSERT_TRUE(m_host->reconnect());
    long settled = after;
    Vorn::Test::waitFor([&] { return (settled = residentKib(pid)) - before < 40 * 1024; });
    std::cout << "[ measured ] host VmRSS before the " << cases.size() << " calls of 15 MiB " << before
              << " KiB, after " << after << " KiB, once the connection closed " << settled << " KiB\n";
    // Each text kept would add its 15 MiB: what a refused call leaves behind is gone with its connection.
    EXPECT_LT(settled - before, 40 * 1024) << "the host grew by what it refused";
    RecordProperty("vmRssBeforeKiB", std::to_string(before));
    RecordProperty("vmRssAfterKiB", std::to_string(after));

    for (const Case& one : cases) {
        const std::string reply = m_host->call(with(one.call, std::string(one.maximum, 'k')));
        EXPECT_TRUE(replySucceeded(reply)) << one.call.substr(0, 60) << ": " << reply.substr(0, 300);
    }
}

TEST_F(KeptTextBytesHostTest, TheDataStoreCountsEachKeyWithItsValueAndItsUpkeep)
{
    const int64_t upkeep = VornPlatform::DataStore::DataStore::entryUpkeepBytes;
    const auto size = [&]() {
        return static_cast<int64_t>(
            Vorn::Json::parse(m_host->call("DataStore getMetrics {}"))["data"]["/Platform/DataStore"]["size"]);
    };
    /// Each line of a transaction of its own ("@" its number), committed.
    const auto committed = [&](const std::vector<std::string>& lines) {
        const std::string begun = m_host->call("DataStore begin {}");
        const std::string tx = std::to_string(static_cast<int64_t>(Vorn::Json::parse(begun)["data"]));
        for (const std::string& line : lines)
            ASSERT_EQ(m_host->call(with(line, tx)), ok) << line;
        ASSERT_EQ(m_host->call(R"(DataStore commit {"tx":)" + tx + "}"), ok);
    };
    const std::string longKey =
        "app.long." + std::string(VornPlatform::DataStore::DataStoreService::maxKeyBytes - 9, 'k');
    struct Step {
        const char* what;
        std::function<void()> change;
        int64_t bytes; // what the step adds to the size
    };
    const std::vector<Step> steps = {
        {"a key and its value", [&] { committed({R"(DataStore setKey {"tx":@,"key":"app.a","value":"1"})"}); },
         5 + 1 + upkeep},
        {"a batch, an empty value too",
         [&] { committed({R"(DataStore setKeyBatch {"tx":@,"keyValuePairs":{"app.b":"22","app.c":""}})"}); },
         5 + 2 + upkeep + 5 + upkeep},
        {"the longest key", [&] { committed({R"(DataStore setKey {"tx":@,"key":")" + longKey + R"(","value":"v"})"}); },
         static_cast<int64_t>(longKey.size()) + 1 + upkeep},
        {"an increment",
         [&] {
             ASSERT_EQ(m_host->call(R"(DataStore incKey {"key":"app.n","step":100})"), R"({"result":0,"data":100})");
         },
         5 + 3 + upkeep},
        {"a longer value for a key", [&] { committed({R"(DataStore setKey {"tx":@,"key":"app.a","value":"1111"})"}); },
         3},
        {"the same value again", [&] { committed({R"(DataStore setKey {"tx":@,"key":"app.a","value":"1111"})"}); }, 0},
        {"a delete of the subtree", [&] { committed({R"(DataStore deleteKey {"tx":@,"key":"app"})"}); },
         -(5 + 4 + upkeep) - (5 + 2 + upkeep) - (5 + upkeep) - (static_cast<int64_t>(longKey.size()) + 1 + upkeep) -
             (5 + 3 + upkeep)},
    };
    // The host's own settings are stored at boot, and count as well.
    int64_t expected = size();
    EXPECT_GT(expected, 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        expected += step.bytes;
        EXPECT_EQ(size(), expected);
    }
}

TEST_F(KeptTextBytesHostTest, TheCacheCountsEachKeyWithItsValueAndItsUpkeep)
{
    const size_t keyBytes = VornPlatform::MemCache::MemCacheService::maxKeyBytes;
    const int64_t upkeep = VornPlatform::BootStepMemCache::entryUpkeepBytes;
    ASSERT_EQ(m_host->call(R"(MemCache setKey {"key":")" + std::string(keyBytes, 'k') + R"(","value":"v"})"), ok);
    ASSERT_EQ(m_host->call(R"(MemCache setKey {"key":"small","value":"vv"})"), ok);
    const Vorn::Variant metrics = Vorn::Json::parse(m_host->call("MemCache getMetrics {}"));
    EXPECT_EQ(static_cast<int64_t>(metrics["data"]["/Platform/MemCache"]["size"]),
              int64_t(keyBytes + 1 + 5 + 2) + 2 * upkeep);
    EXPECT_EQ(m_host->call(R"(MemCache deleteKey {"key":"small"})"), ok);
    const Vorn::Variant less = Vorn::Json::parse(m_host->call("MemCache getMetrics {}"));
    EXPECT_EQ(static_cast<int64_t>(less["data"]["/Platform/MemCache"]["size"]), int64_t(keyBytes + 1) + upkeep);
}

TEST_F(KeptTextBytesHostTest, ABrokerUrlHoldsBoundedSubscriptions)
{
    const auto subscription = [](const std::string& operation, int topic) {
        return "MessagingClient " + operation + R"( {"url":")" + unreachableBroker + R"(","topic":"t)" +
               std::to_string(topic) + R"(","filter":[],"callback":{"service":"S","operation":"o"}})";
    };
    // The broker never answers: every request waits for it, and counts. One API client holds a
    // quarter of the URL's 100.
    const size_t maximum = VornPlatform::Messaging::Client::Manager::Options{}.maxSubscriptionsPerUrl;
    ASSERT_EQ(maximum, 100u);
    for (size_t topic = 0; topic < maximum / 4; ++topic)
        ASSERT_EQ(m_host->call(subscription("subscribe", static_cast<int>(topic))), ok) << topic;
    const std::string refused = "invalidOperation: Too many subscriptions and waiting requests for one broker URL | "
                                "held=25 | maximum=25 | holder=this API client";
    EXPECT_EQ(replyError(m_host->call(subscription("subscribe", -1))), refused);
    EXPECT_EQ(replyError(m_host->call(R"(MessagingClient hello {"url":")" + unreachableBroker +
                                      R"(","clientId":"c1","clientVersion":"1","clientName":"n",)"
                                      R"("supportedCommands":[],"additionalInfo":null})")),
              refused);
    // An unsubscribe is still taken: it may undo a subscription. Another URL has its own bound.
    EXPECT_EQ(m_host->call(subscription("unsubscribe", 0)), ok);
    EXPECT_EQ(m_host->call(R"(MessagingClient subscribe {"url":"ws://127.0.0.1:10/","topic":"t","filter":[],)"
                           R"("callback":{"service":"S","operation":"o"}})"),
              ok);
}

} // namespace KeptTextBytes
