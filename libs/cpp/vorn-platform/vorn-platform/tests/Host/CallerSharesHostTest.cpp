// Whatever one API client of the real host holds at its shipped settings, connected or gone, the
// plug-ins (a C++ plug-in's own calls, a PHP service's own calls back through the RPC API) and
// another client are answered: one table over every bound of what callers open through the bus.
// Clients that fill the API clients' part together are refused naming it, and the plug-ins still
// are not; nor does a client get past its part by having a PHP service pass its calls on. The same
// holds for what clients store in the data store.
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/DataStore/DataStore.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// A PHP service that makes a call of its own through a new RPC client, as PHP services do.
const char* kRelayPlugin = R"(<?php
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Relay'; }
    public function operations(): array { return ['call']; }
    public function interfaces(): array { return ['Relay']; }
    public function call(mixed $params): mixed
    {
        return (new Vorn\Platform\RpcClient())->call($params['service'], $params['operation'], $params['params']);
    }
});
)";

/// The line that has the plug-in service `relay` make the call of `line` ("Service operation params").
std::string relayed(const std::string& relay, const std::string& line)
{
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    return relay + R"( {"service":")" + line.substr(0, first) + R"(","operation":")" +
           line.substr(first + 1, second - first - 1) + R"(","params":)" + line.substr(second + 1) + "}";
}

/// One bound: the request that opens one more thing (`n` tells the things apart), the request a
/// plug-in or a bystander makes (the same unless given), and the refusal's first words.
struct Bound {
    const char* name;
    std::function<std::string(const std::string& n)> open;
    std::function<std::string(const std::string& n)> check;
    const char* refused;
};

std::string jsonText(size_t bytes)
{
    return "\"" + std::string(bytes - 2, 'p') + "\"";
}

std::vector<Bound> bounds()
{
    const auto task = [](const std::string& n, const std::string& params) {
        return R"(TaskQueue addTask {"queue":"later","name":"t)" + n +
               R"(","runOperation":{"service":"MessagingClient","operation":"testCallback","params":)" + params +
               R"(},"finishedOperation":null,"options":{"logContext":"c"},"delay":3600000})";
    };
    return {
        {"transactions", [](const std::string&) { return std::string("DataStore begin {}"); }, nullptr,
         "invalidOperation: Too many transactions are open: commit or roll back some first | transactions="},
        {"event handlers",
         [](const std::string& n) {
             return R"(PlatformEvents attachEventHandler {"eventName":"flood.)" + n +
                    R"(","handler":{"service":"NoSuchService","operation":"x"}})";
         },
         nullptr, "invalidOperation: Too many event handlers are attached: detachEventHandler frees one | handlers="},
        // Before the queues: a client's part of the workers is one queue of as many as a queue may have.
        {"queue workers",
         [](const std::string& n) { return R"(TaskQueue addQueue {"name":"w.)" + n + R"(","maxWorkers":10000})"; },
         [](const std::string& n) { return R"(TaskQueue addQueue {"name":"w.)" + n + R"(","maxWorkers":10})"; },
         "invalidOperation: Too many workers in task queues made through the bus: removeQueue frees theirs | "
         "workers="},
        {"task queues", [](const std::string& n) { return R"(TaskQueue addQueue {"name":"q.)" + n + "\"}"; }, nullptr,
         "invalidOperation: Too many task queues made through the bus: removeQueue frees one | queues="},
        // 4 MiB each: a client's quarter of the 64 MiB takes three.
        {"task bytes", [task](const std::string& n) { return task(n, jsonText(4 * 1024 * 1024)); },
         [task](const std::string& n) { return task(n, "null"); },
         "invalidOperation: Too many tasks added through the bus are waiting or running | bytes="},
        {"open commands",
         [](const std::string& n) {
             return R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"nobody)" +
                    n +
                    R"(","params":null,"keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":)"
                    R"("MessagingClient","operation":"testCallback","params":null},"clientAvailableTimeout":86400})";
         },
         nullptr,
         "invalidOperation: Too many commands are open: a command is open until its client finishes it or its time "
         "passes | commands="},
        {"log subsystems",
         [](const std::string&) {
             static int id = 100000;
             return R"(PlatformLog addSubsystem {"id":)" + std::to_string(++id) + R"(,"name":"Billing"})";
         },
         nullptr,
         "invalidOperation: Too many log subsystems have a name: a new name for one already named is taken, an empty "
         "one gives it back | subsystems="},
        {"HTTP servers",
         [](const std::string& n) {
             return R"(HttpServerManager startServer {"tcpServer":{"name":"s)" + n +
                    R"(","port":null,"localhostOnly":true},"handler":{"service":"Web","operation":"handle"}})";
         },
         nullptr, "invalidOperation: Too many HTTP servers are open: stopServer frees one | servers="},
        {"monitors",
         [](const std::string&) {
             return std::string(
                 R"(ResourceMonitor createMonitor {"queue":"platform/services","sampleGatheringPeriod":3600,)"
                 R"("monitorConfig":{"monitorCPU":true,"monitorMemory":false,"monitorDisks":false,"processes":[],)"
                 R"("processGroups":[]}})");
         },
         nullptr,
         "invalidOperation: Too many resource monitors: a monitor ends once its samples go unfetched for the idle "
         "limit | monitors="},
        // All on one broker URL that never answers: each request waits, holding its place of the URL's.
        {"subscriptions of one broker URL",
         [](const std::string& n) {
             return R"(MessagingClient subscribe {"url":"ws://127.0.0.1:1/shared","topic":"t)" + n +
                    R"(","filter":[],"callback":{"service":"MessagingClient","operation":"testCallback"}})";
         },
         nullptr, "invalidOperation: Too many subscriptions and waiting requests for one broker URL | held="},
        {"broker URLs",
         [](const std::string& n) {
             return R"(MessagingClient subscribe {"url":"ws://127.0.0.1:1/)" + n +
                    R"(","topic":"t","filter":[],"callback":{"service":"MessagingClient","operation":"testCallback"}})";
         },
         nullptr,
         "invalidOperation: Too many broker connections are open: a new broker URL is refused until one is no longer "
         "used | connections="},
    };
}

using Call = std::function<std::string(const std::string&)>;

/// Begins a transaction through `call`, sets `key` to a value of `bytes` bytes in it and commits it: "ok", or
/// the outcome of the step refused; `tx` gets the transaction's number.
std::string storeThrough(const Call& call, const std::string& key, size_t bytes, std::string* tx = nullptr)
{
    const std::string begun = call("DataStore begin {}");
    if (VornPlatform::Test::replyOutcome(begun) != "ok")
        return VornPlatform::Test::replyOutcome(begun);
    const std::string id = Vorn::Json::parse(begun)["data"].toJson();
    if (tx != nullptr)
        *tx = id;
    const std::string set = VornPlatform::Test::replyOutcome(call(
        R"(DataStore setKey {"tx":)" + id + R"(,"key":")" + key + R"(","value":")" + std::string(bytes, 's') + "\"}"));
    return set != "ok" ? set : VornPlatform::Test::replyOutcome(call(R"(DataStore commit {"tx":)" + id + "}"));
}

class CallerSharesHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        fs::create_directories(m_temp.path() / "php-relay" / "relay");
        Vorn::Test::writeFile(m_temp.path() / "php-relay" / "relay" / "plugin.php", kRelayPlugin);
        m_host = std::make_unique<VornPlatform::Test::RpcHost>(
            m_temp.path(), VORN_PLATFORM_EXE, std::vector<std::string>{"plugin_good", "plugin_messages"},
            "[messages]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) +
                "\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" +
                (bin / "php" / "worker.php").string() +
                "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (m_temp.path() / "php-relay").string() + "\n");
        ASSERT_TRUE(m_host->booted()) << m_host->process().out();
    }
    void TearDown() override
    {
        if (!m_host)
            return;
        const auto result = m_host->stop();
        EXPECT_EQ(result.exitCode, 0) << result.out.substr(0, 4000) << result.err;
    }

    /// The C++ plug-in's own call, the PHP service's own (asked by the host, not by a client), and a
    /// new client's: each answered.
    void expectAnswered(const Bound& bound, const std::string& n, bool anotherClient = true)
    {
        const auto line = [&](const std::string& who) {
            return bound.check ? bound.check(n + who) : bound.open(n + who);
        };
        EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", line("c")))), "ok")
            << "C++ plug-in";
        EXPECT_EQ(
            VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", relayed("Relay call", line("p"))))),
            "ok")
            << "PHP service";
        if (anotherClient) {
            EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->callAsAnotherClient(line("x"))), "ok")
                << "another client";
        }
    }

    std::unique_ptr<VornPlatform::Test::RpcHost> m_host;

private:
    Vorn::Test::TempDir m_temp;
};

/// Run with the filling client staying connected, and with it gone.
class CallerSharesTableTest : public CallerSharesHostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CallerSharesTableTest, OneClientsHoldingsNeverRefuseThePluginsOrAnotherClient)
{
    const bool closes = GetParam();
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return VornPlatform::Test::replyOutcome(m_host->call("Messages getMetrics {}")) == "ok"; }));
    ASSERT_EQ(VornPlatform::Test::replyOutcome(m_host->call(R"(TaskQueue addQueue {"name":"later"})")), "ok");
    int client = 0;
    for (const Bound& bound : bounds()) {
        SCOPED_TRACE(bound.name);
        // One client takes what it may, and goes (or stays).
        ASSERT_TRUE(m_host->reconnect());
        const std::string filler = std::to_string(++client);
        std::string outcome;
        int opened = 0;
        while ((outcome = VornPlatform::Test::replyOutcome(
                    m_host->call(bound.open(filler + "." + std::to_string(opened))))) == "ok" &&
               opened < 2000)
            ++opened;
        EXPECT_GT(opened, 0);
        EXPECT_EQ(outcome.rfind(bound.refused, 0), 0u) << outcome;
        EXPECT_NE(outcome.find(" | holder=this API client"), std::string::npos) << outcome;
        if (!closes) {
            // Passed on by a PHP service, the client's call is still its own.
            const std::string passedOn = m_host->call(relayed("Relay call", bound.open(filler + ".relayed")));
            EXPECT_NE(passedOn.find(" | holder=this API client"), std::string::npos) << passedOn;
        }
        if (closes) {
            ASSERT_TRUE(m_host->reconnect());
        }
        expectAnswered(bound, filler + "a");

        // More clients take the clients' part: the next is refused naming it, the plug-ins are not.
        for (int more = 0; more < 8 && outcome.find(" | holder=API clients") == std::string::npos; ++more) {
            ASSERT_TRUE(m_host->reconnect());
            const std::string next = std::to_string(++client);
            for (opened = 0; (outcome = VornPlatform::Test::replyOutcome(
                                  m_host->call(bound.open(next + "." + std::to_string(opened))))) == "ok" &&
                             opened < 2000;)
                ++opened;
        }
        EXPECT_EQ(outcome.rfind(bound.refused, 0), 0u) << outcome;
        EXPECT_NE(outcome.find(" | holder=API clients"), std::string::npos) << outcome;
        expectAnswered(bound, filler + "b", false);
    }
}

INSTANTIATE_TEST_SUITE_P(ConnectedOrGone, CallerSharesTableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gone" : "Connected"; });

TEST_F(CallerSharesHostTest, HandlersAClientLeftBehindBeginOnItsShareAndTheDocumentedBeginIsAnswered)
{
    // A client attaches what it may as DataStore.change → DataStore begin, and leaves.
    int attached = 0;
    while (VornPlatform::Test::replyOutcome(
               m_host->call(R"(PlatformEvents attachEventHandler {"eventName":"DataStore.change",)"
                            R"("handler":{"service":"DataStore","operation":"begin"}})")) == "ok" &&
           attached < 2000)
        ++attached;
    EXPECT_EQ(attached, 250);
    ASSERT_TRUE(m_host->reconnect());
    // Ordinary commits raise the event: every handler begins a transaction, as its attacher.
    const auto commitFrom = [&](const std::function<std::string(const std::string&)>& call, const std::string& key,
                                const std::string& value) {
        const std::string begun = call("DataStore begin {}");
        if (VornPlatform::Test::replyOutcome(begun) != "ok")
            return VornPlatform::Test::replyOutcome(begun);
        const std::string tx = std::to_string(static_cast<int64_t>(Vorn::Json::parse(begun)["data"]));
        const std::string set = VornPlatform::Test::replyOutcome(
            call(R"(DataStore setKey {"tx":)" + tx + R"(,"key":")" + key + R"(","value":")" + value + "\"}"));
        return set != "ok" ? set : VornPlatform::Test::replyOutcome(call(R"(DataStore commit {"tx":)" + tx + "}"));
    };
    const auto client = [&](const std::string& line) { return m_host->call(line); };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(commitFrom(client, "ordinary", std::to_string(i)), "ok") << i;
    // The documented way to set the log level, a whole commit: from another client, and from this client
    // through a PHP service (passed on, the calls are this client's own). A begin of the C++ plug-in's
    // own and one of the PHP service's own (asked by the plug-in, not by a client) are answered too.
    EXPECT_EQ(commitFrom([&](const std::string& line) { return m_host->callAsAnotherClient(line); },
                         "services.PlatformLog.minimalLevel", "4"),
              "ok");
    EXPECT_EQ(commitFrom([&](const std::string& line) { return m_host->call(relayed("Relay call", line)); },
                         "services.PlatformLog.minimalLevel", "3"),
              "ok");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", "DataStore begin {}"))), "ok");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(
                  m_host->call(relayed("Good callOwn", relayed("Relay call", "DataStore begin {}")))),
              "ok");
}

TEST_F(CallerSharesHostTest, WhatOneClientStoresNeverRefusesThePluginsOrAnotherClient)
{
    using VornPlatform::DataStore::DataStore;
    // A client's part of the store at the shipped settings: a quarter of 128 MiB.
    const int64_t part = DataStore::defaultMaxStoredBytes / 4;
    const size_t value = 4 * 1024 * 1024;
    const int64_t valueEntry = 6 + int64_t(value) + DataStore::entryUpkeepBytes; // key "fill.N"
    const std::string counterKey(4096, 'c');
    const int64_t counterEntry = int64_t(counterKey.size()) + 1 + DataStore::entryUpkeepBytes; // value "1"
    const auto refusal = [&](int64_t held, int64_t asked, int64_t maximum, const std::string& holder) {
        return "invalidOperation: Too many bytes are stored in the data store: a committed deleteKey frees them | "
               "bytes=" +
               std::to_string(held) + " | asked=" + std::to_string(asked) + " | maximum=" + std::to_string(maximum) +
               " | holder=" + holder;
    };
    const Call client = [&](const std::string& line) { return m_host->call(line); };
    const Call plugin = [&](const std::string& line) { return m_host->call(relayed("Good callOwn", line)); };
    const auto incKey = [&](const std::string& key) {
        return VornPlatform::Test::replyOutcome(m_host->call(R"(DataStore incKey {"key":")" + key + "\"}"));
    };
    const Bound small = {"stored bytes", nullptr,
                         [](const std::string& n) { return R"(DataStore incKey {"key":"check.)" + n + "\"}"; }, ""};

    // Large values, a few commits: the one beyond the part is refused whole, and stays open.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(storeThrough(client, "fill." + std::to_string(i), value), "ok") << i;
    std::string refusedTx;
    EXPECT_EQ(storeThrough(client, "fill.7", value, &refusedTx),
              refusal(7 * valueEntry, valueEntry, part, "this API client"));
    // The rest of the part but room for three keys of increments, which take it.
    const int64_t rest = part - 7 * valueEntry - 3 * counterEntry - 100;
    ASSERT_EQ(storeThrough(client, "fill.8", size_t(rest - 6 - DataStore::entryUpkeepBytes)), "ok");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(incKey(std::to_string(i) + counterKey.substr(1)), "ok") << i;
    const std::string full = refusal(part - 100, counterEntry, part, "this API client");
    EXPECT_EQ(incKey("3" + counterKey.substr(1)), full);
    // Passed on by a PHP service, the client's increment is still its own.
    EXPECT_EQ(
        VornPlatform::Test::replyOutcome(m_host->call(relayed("Relay call", R"(DataStore incKey {"key":"relayed"})"))),
        refusal(part - 100, 7 + 1 + DataStore::entryUpkeepBytes, part, "this API client"));
    expectAnswered(small, "connected");

    // A delete gives the room back: the refused commit goes through once more.
    const std::string deleting = Vorn::Json::parse(m_host->call("DataStore begin {}"))["data"].toJson();
    ASSERT_EQ(m_host->call(R"(DataStore deleteKey {"tx":)" + deleting + R"(,"key":"fill.0"})"), R"({"result":0})");
    ASSERT_EQ(m_host->call(R"(DataStore commit {"tx":)" + deleting + "}"), R"({"result":0})");
    EXPECT_EQ(m_host->call(R"(DataStore commit {"tx":)" + refusedTx + "}"), R"({"result":0})");
    EXPECT_EQ(incKey("3" + counterKey.substr(1)), full);

    // Gone, the client's entries stay its own; the plug-ins and another client are answered.
    ASSERT_TRUE(m_host->reconnect());
    expectAnswered(small, "gone");

    // A second client takes the API clients' half, beside the first and the increments of the other
    // clients above; a third is refused naming it, and the plug-ins still store values as large.
    const int64_t clients =
        part - 100 + (16 + 1 + DataStore::entryUpkeepBytes) + (11 + 1 + DataStore::entryUpkeepBytes);
    int stored = 0;
    std::string outcome;
    while ((outcome = storeThrough(client, "more." + std::to_string(stored), value)) == "ok" && stored < 20)
        ++stored;
    EXPECT_EQ(stored, 7);
    EXPECT_EQ(outcome, refusal(clients + 7 * valueEntry, valueEntry, 2 * part, "API clients"));
    ASSERT_TRUE(m_host->reconnect());
    EXPECT_EQ(storeThrough(client, "third", value),
              refusal(clients + 7 * valueEntry, valueEntry - 1, 2 * part, "API clients"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(storeThrough(plugin, "plugin." + std::to_string(i), value), "ok") << i;
    expectAnswered(small, "clients", false);
}

} // namespace
