// The broker core with short periods: subscriptions, replay from history, hello takeover, upkeep
// and the reset at stop. The history's bounds and the throttle's merging are tested on their own.
#include "../BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Test::CoreFixture;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;

constexpr const char* stateDone = R"([{"op":"=","value":"done","param":"state"}])";

Vorn::Variant json(const char* text)
{
    return Vorn::Json::parse(text);
}

class Receiver : public Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver {
public:
    void onClientHello(const Vorn::Platform::Proxy::Messaging::Broker::ClientInfo& info) override
    {
        std::lock_guard lock(mutex);
        events.push_back("hello " + info.clientId);
        callers.push_back(Vorn::Platform::Caller::current());
        if (failures > 0) {
            --failures;
            throw Vorn::GenericException("receiver not ready");
        }
    }
    void onClientDisconnected(const std::string& clientId) override
    {
        std::lock_guard lock(mutex);
        events.push_back("gone " + clientId);
        callers.push_back(Vorn::Platform::Caller::current());
    }
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    /// Whom each event ran for.
    std::vector<Vorn::Platform::Caller> seenFor()
    {
        std::lock_guard lock(mutex);
        return callers;
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<Vorn::Platform::Caller> callers;
    int failures = 0;
};

struct BrokerManagerTest : CoreFixture {
    void SetUp() override
    {
        CoreFixture::SetUp();
        core->addClientInfoReceiver(receiver);
        core->start();
    }
    void hello(int64_t connection, const std::string& clientId, std::vector<std::string> commands = {})
    {
        core->onHello(connection, "", clientId, "1.0", std::nullopt, commands, Vorn::Variant());
    }
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

TEST_F(BrokerManagerTest, WhatASourceOrReceiverIsAskedForAClientRunsAsThatClientsConnection)
{
    using Vorn::Platform::Caller;
    const int64_t first = core->onClientConnected(transport.get());
    const int64_t second = core->onClientConnected(transport.get());
    core->onSubscribe(first, "", "t", json("[]"), 0);
    const Caller firstCaller = source->lastCaller;
    core->onSubscribe(second, "", "t", json("[]"), 0);
    const Caller secondCaller = source->lastCaller;
    // An outside party each: an API client of its own, never the host's.
    EXPECT_EQ(firstCaller.kind, Caller::Kind::ApiClient);
    EXPECT_EQ(secondCaller.kind, Caller::Kind::ApiClient);
    EXPECT_NE(firstCaller, secondCaller);
    EXPECT_NE(firstCaller, Caller::unknown());
    core->onSubscribe(first, "", "t", json(stateDone), 0);
    EXPECT_EQ(source->lastCaller, firstCaller);
    hello(first, "c1");
    ASSERT_TRUE(waitFor([&] { return receiver->seen().size() == 1; }));
    core->onClientDisconnected(first);
    ASSERT_TRUE(waitFor([&] { return receiver->seen().size() == 2; }));
    EXPECT_EQ(receiver->seen(), (std::vector<std::string>{"hello c1", "gone c1"}));
    EXPECT_EQ(receiver->seenFor(), (std::vector<Caller>{firstCaller, firstCaller}));
}

TEST_F(BrokerManagerTest, DeliversOnlyMatchingMessagesAndKeepsThemForReplay)
{
    const int64_t connection = core->onClientConnected(transport.get());
    const int64_t all = core->onSubscribe(connection, "", "t", json("[]"), 0);
    const int64_t done = core->onSubscribe(connection, "", "t", json(stateDone), 0);
    publish("t", R"({"n":1,"state":"done"})");
    publish("t", R"({"n":2,"state":"open"})");
    // The core counts a message as sent before the transport has it: wait for the transport.
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(all).size() >= 2; }));
    EXPECT_EQ(transport->paramsOf(all),
              (std::vector<std::string>{R"({"n":1,"state":"done"})", R"({"n":2,"state":"open"})"}));
    EXPECT_EQ(transport->paramsOf(done), (std::vector<std::string>{R"({"n":1,"state":"done"})"}));

    // The first message's id; a second connection replays everything after it, then goes on live.
    const int64_t first = transport->messages().front().messageId;
    const int64_t other = core->onClientConnected(transport.get());
    const int64_t replayed = core->onSubscribe(other, "", "t", json("[]"), first);
    // The replay runs later on the core's loop and counts as sent too: wait for it, so that the
    // next publish waits for its own message.
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(replayed).size() == 1; }));
    publish("t", R"({"n":3})");
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(replayed).size() >= 2; }));
    EXPECT_EQ(transport->paramsOf(replayed), (std::vector<std::string>{R"({"n":2,"state":"open"})", R"({"n":3})"}));

    // A message nobody matched is not kept: a later replay cannot bring it back.
    core->onUnsubscribe(connection, all);
    core->onUnsubscribe(other, replayed);
    publish("t", R"({"n":4,"state":"open"})");
    const int64_t late = core->onSubscribe(other, "", "t", json("[]"), first);
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(late).size() >= 2; }));
    publish("t", R"({"n":5})");
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(late).size() >= 3; }));
    EXPECT_EQ(transport->paramsOf(late),
              (std::vector<std::string>{R"({"n":2,"state":"open"})", R"({"n":3})", R"({"n":5})"}));
}

TEST_F(BrokerManagerTest, ReconnectWithinRetentionReplaysWhatTheOrphanMatched)
{
    const int64_t connection = core->onClientConnected(transport.get());
    core->onSubscribe(connection, "", "t",
                      json(R"([{"op":"=","value":1,"param":"a"},{"op":"=","value":2,"param":"b"}])"), 0);
    publish("t", R"({"a":1,"b":2,"n":1})");
    ASSERT_TRUE(waitForMessages(1));
    const int64_t last = transport->messages().back().messageId;
    core->onClientDisconnected(connection);
    publish("t", R"({"a":1,"b":2,"n":2})");
    publish("t", R"({"a":1,"b":3,"n":3})");

    const int64_t again = core->onClientConnected(transport.get());
    // Same canonical text ("equals" is written "="): the missed message comes back.
    const int64_t same = core->onSubscribe(
        again, "", "t", json(R"([{"op":"equals","value":1,"param":"a"},{"op":"=","value":2,"param":"b"}])"), last);
    // The same conditions in another order are another history key: nothing to replay.
    const int64_t reordered = core->onSubscribe(
        again, "", "t", json(R"([{"op":"=","value":2,"param":"b"},{"op":"=","value":1,"param":"a"}])"), last);
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(same).size() == 1; })) << "the replay";
    publish("t", R"({"a":1,"b":2,"n":4})");
    ASSERT_TRUE(
        waitFor([&] { return transport->paramsOf(same).size() >= 2 && !transport->paramsOf(reordered).empty(); }));
    EXPECT_EQ(transport->paramsOf(same),
              (std::vector<std::string>{R"({"a":1,"b":2,"n":2})", R"({"a":1,"b":2,"n":4})"}));
    EXPECT_EQ(transport->paramsOf(reordered), (std::vector<std::string>{R"({"a":1,"b":2,"n":4})"}));
}

TEST_F(BrokerManagerTest, ReplayGoesOutInSlicesPacedByTheClient)
{
    // A long history is handed over a slice at a time, the next once the client took the last;
    // a live message published meanwhile follows the replay without a gap or a duplicate.
    Manager::Options options = shortOptions();
    options.retention = 60000; // the history outlasts a loaded machine's test
    core->stop();
    core = makeCore(options);
    core->start();
    transport->paceReplays = true;
    const int64_t connection = core->onClientConnected(transport.get());
    const int64_t live = core->onSubscribe(connection, "", "t", json("[]"), 0);
    for (int i = 0; i < 150; ++i) {
        publish("t", R"({"n":)" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(waitForMessages(1));
    const int64_t lastSeen = transport->messages().front().messageId; // n = 0
    const int64_t replaying = core->onSubscribe(connection, "", "t", json("[]"), lastSeen);
    const auto received = [&] { return transport->paramsOf(replaying).size(); };
    ASSERT_TRUE(waitFor([&] { return received() == 64; }));
    publish("t", R"({"n":150})");
    EXPECT_TRUE(waitFor([&] { return transport->paramsOf(live).size() == 151U; }));
    EXPECT_EQ(received(), 64U);
    for (const size_t total : {128U, 150U}) {
        ASSERT_TRUE(waitFor([&] { return transport->takeAll() == 1; }));
        ASSERT_TRUE(waitFor([&] { return received() == total; }));
    }
    publish("t", R"({"n":151})");
    EXPECT_TRUE(waitFor([&] { return received() == 151U; }));
    std::vector<std::string> expected;
    for (int i = 1; i <= 151; ++i) {
        expected.push_back(R"({"n":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(transport->paramsOf(replaying), expected);
    EXPECT_EQ(transport->takeAll(), 0U);
}

TEST_F(BrokerManagerTest, ManyOrphansExpireWithoutHoldingTheCoreForLong)
{
    // A client that leaves tens of thousands of subscriptions: their expiry must not hold the
    // core from everyone else for its whole length. The longest wait for the core, seen from
    // another thread, is compared with the time the expiry took in all.
    constexpr int count = 40000;
    Manager::Options options = shortOptions();
    options.maxSubscriptionsPerConnection = count;
    core->stop();
    core = makeCore(options);
    core->start();
    const int64_t connection = core->onClientConnected(transport.get());
    for (int i = 0; i < count; ++i) {
        core->onSubscribe(connection, "", "t",
                          json((R"([{"op":"=","value":)" + std::to_string(i) + R"(,"param":"a"}])").c_str()), 0);
    }
    core->onClientDisconnected(connection);
    const auto started = std::chrono::steady_clock::now();
    clock->advance(std::chrono::milliseconds(options.retention + 1)); // the orphans are due at the next upkeep
    std::chrono::steady_clock::duration longestWait{};
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        const auto asked = std::chrono::steady_clock::now();
        const int64_t left = core->metrics().subscriptions;
        longestWait = std::max(longestWait, std::chrono::steady_clock::now() - asked);
        if (left == 0) {
            break;
        }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(core->metrics().subscriptions, 0);
    EXPECT_LT(4 * longestWait, took);
}

TEST_F(BrokerManagerTest, SubscriptionsAreCappedAcrossTheWholeBroker)
{
    // Three for the broker, two for a connection: many connections cannot add up past the broker's cap,
    // and their refusal is the connection limit's error.
    Manager::Options options = shortOptions();
    options.maxSubscriptionsPerConnection = 2;
    options.maxSubscriptions = 3;
    core->stop();
    core = makeCore(options);
    core->start();
    const int64_t first = core->onClientConnected(transport.get());
    const int64_t second = core->onClientConnected(transport.get());
    core->onSubscribe(first, "", "t", json("[]"), 0);
    core->onSubscribe(first, "", "t", json("[]"), 0);
    const int64_t last = core->onSubscribe(second, "", "t", json("[]"), 0);
    EXPECT_THROW(core->onSubscribe(second, "", "t", json("[]"), 0), TooManySubscriptionsException);
    EXPECT_EQ(messageOf([&] { core->onSubscribe(second, "", "t", json("[]"), 0); }),
              "Too many subscriptions | limit=3");
    // Room again once one is gone.
    core->onUnsubscribe(second, last);
    core->onSubscribe(second, "", "t", json("[]"), 0);
}

TEST_F(BrokerManagerTest, UpkeepExpiresOrphansAndHistory)
{
    const int64_t connection = core->onClientConnected(transport.get());
    core->onSubscribe(connection, "", "t", json("[]"), 0);
    publish("t", R"({"n":1})");
    core->onClientDisconnected(connection);
    EXPECT_EQ(core->metrics().subscriptions, 1);
    EXPECT_EQ(core->metrics().history, 1);
    clock->advance(std::chrono::milliseconds(1000)); // past the retention of 400 ms
    EXPECT_TRUE(waitFor([&] { return core->metrics().subscriptions == 0 && core->metrics().history == 0; }));
}

TEST_F(BrokerManagerTest, RefusesBadSubscriptions)
{
    const int64_t connection = core->onClientConnected(transport.get());
    const int64_t other = core->onClientConnected(transport.get());
    const int64_t foreign = core->onSubscribe(other, "", "t", json("[]"), 0);
    EXPECT_THROW(core->onSubscribe(connection, "", "nope", json("[]"), 0), UnknownTopicException);
    EXPECT_EQ(messageOf([&] { core->onSubscribe(connection, "", "nope", json("[]"), 0); }), "Unknown topic 'nope'");
    EXPECT_THROW(core->onSubscribe(connection, "deny", "t", json("[]"), 0), AuthorizationException);
    EXPECT_THROW(core->onSubscribe(connection, "", "t", json(R"([{"op":"~","value":1,"param":"a"}])"), 0),
                 VornPlatform::Messaging::FilterSyntaxErrorException);
    EXPECT_ANY_THROW(core->onSubscribe(connection, "", "t", json(R"([{"op":"=","value":{},"param":"a"}])"), 0));
    EXPECT_THROW(core->onUnsubscribe(connection, foreign), UnknownSubscriptionException);
    EXPECT_THROW(core->onUnsubscribe(connection, 12345), UnknownSubscriptionException);
    EXPECT_EQ(messageOf([&] { core->onSubscribe(999, "", "t", json("[]"), 0); }), "Connection not found");
    EXPECT_THROW(core->onSubscribe(999, "", "t", json("[]"), 0), UnknownConnectionException);
    EXPECT_EQ(core->metrics().subscriptions, 1);
}

TEST_F(BrokerManagerTest, AFloodOfClientsWritesAFewRecordsASecondOfEachKind)
{
    // Clients that connect, say hello and leave as fast as they can: the first records of each
    // kind are written whole, the rest counted, and a record after the flood says how many.
    const auto started = std::chrono::steady_clock::now();
    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i) {
        const int64_t connection = core->onClientConnected(transport.get());
        hello(connection, Vorn::format("c%d", i));
        core->onClientDisconnected(connection);
    }
    // The records are written before each call returns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const auto count = [&](const std::string& kind) {
        int lines = 0;
        for (const auto& record : log->records()) {
            lines += record.message.starts_with(kind) ? 1 : 0;
        }
        return lines;
    };
    for (const std::string kind : {"Hello received.", "Client disconnected."}) {
        SCOPED_TRACE(kind);
        EXPECT_GE(count(kind), 10);
        EXPECT_LE(count(kind), 10 * (seconds.count() + 2));
    }
    clock->advance(std::chrono::seconds(2));
    const int64_t after = core->onClientConnected(transport.get());
    hello(after, "after");
    const auto records = log->records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().message.starts_with("Hello received. | suppressed=")) << records.back().message;
}

TEST_F(BrokerManagerTest, HelloTakesOverAClientId)
{
    const int64_t first = core->onClientConnected(transport.get());
    const int64_t second = core->onClientConnected(transport.get());
    const int64_t anonymous = core->onClientConnected(transport.get());
    hello(first, "c1");
    hello(second, "c1");
    ASSERT_TRUE(waitFor([&] { return receiver->seen().size() == 2; }));
    // The old connection lost the id: its end is silent, and so is an anonymous one's.
    core->onClientDisconnected(first);
    core->onClientDisconnected(anonymous);
    core->onClientDisconnected(second);
    ASSERT_TRUE(waitFor([&] { return receiver->seen().size() == 3; }));
    EXPECT_EQ(receiver->seen(), (std::vector<std::string>{"hello c1", "hello c1", "gone c1"}));
    EXPECT_EQ(log->getAndClear().find("Client disconnected.") != std::string::npos, true);

    // A second hello with another id frees the first.
    const int64_t third = core->onClientConnected(transport.get());
    hello(third, "a");
    hello(third, "b");
    auto command = std::make_shared<Command>();
    command->clientId = "a";
    EXPECT_EQ(messageOf([&] { core->sendCommand(command, std::nullopt); }),
              "Can not send command. | error=Unknown client 'a'");
}

TEST_F(BrokerManagerTest, FailingReceiverIsRetriedBoundedly)
{
    receiver->failures = 100;
    const int64_t connection = core->onClientConnected(transport.get());
    hello(connection, "c");
    // Attempts 0 to 5, then a warning.
    ASSERT_TRUE(waitFor([&] { return log->getAndClear().find("Failed to execute callback") != std::string::npos; }));
    ASSERT_TRUE(waitFor([&] { return receiver->seen().size() == 6; }));
    EXPECT_EQ(receiver->seen().size(), 6U);
}

TEST_F(BrokerManagerTest, StopResetsAndKeepsTopics)
{
    EXPECT_EQ(messageOf([&] { core->onClientDisconnected(4711); }), "Operation argument is invalid");
    const int64_t connection = core->onClientConnected(transport.get());
    core->onSubscribe(connection, "", "t", json("[]"), 0);
    publish("t", "{}");
    core->stop();
    EXPECT_EQ(transport->stops.load(), 1);
    const Manager::Metrics metrics = core->metrics();
    EXPECT_EQ(metrics.connections + metrics.subscriptions + metrics.sent + metrics.queued + metrics.history, 0);
    EXPECT_THROW(core->onClientDisconnected(connection), Vorn::InvalidOperationException);
    EXPECT_THROW(core->send("t", json("{}")), Vorn::InvalidOperationException);

    core->start();
    EXPECT_EQ(core->onClientConnected(transport.get()), 1);
    EXPECT_NO_THROW(core->onSubscribe(1, "", "t", json("[]"), 0));
}

TEST_F(BrokerManagerTest, FirstSourceOwnsATopic)
{
    core->stop();
    core = makeCore(shortOptions());
    auto second = std::make_shared<VornPlatform::Messaging::Broker::Test::FakeSource>(
        std::vector<TopicInfo>{TopicInfo{"t", 0, {}}, TopicInfo{"u", 0, {}}});
    core->addSource(second);
    core->start();
    const int64_t connection = core->onClientConnected(transport.get());
    const int before = source->authorizations.load();
    core->onSubscribe(connection, "", "t", json("[]"), 0);
    core->onSubscribe(connection, "", "u", json("[]"), 0);
    EXPECT_EQ(source->authorizations.load(), before + 1);
    EXPECT_EQ(second->authorizations.load(), 1);
    EXPECT_EQ(second->lastTopic, "u");
}

TEST_F(BrokerManagerTest, TaskEventsPublishingDuringStartDoNotDeadlock)
{
    core->stop();
    core = makeCore(shortOptions());
    // A handler of task-state events that publishes through the core, as the tasks service does:
    // the core's own loops start tasks while it starts.
    std::atomic<int> raised{0};
    auto connection = events->on<Vorn::Tasks::EventTaskRunStateChanged>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [&](const Vorn::Tasks::EventTaskRunStateChanged&) {
            ++raised;
            try {
                core->send("t", json("{}"));
            } catch (const std::exception&) {
            }
            core->metrics();
        });
    std::thread starter([&] { core->start(); });
    starter.join();
    // An event the start raised may be delivered by another thread that was delivering meanwhile.
    EXPECT_TRUE(waitFor([&] { return raised.load() > 0; }));
    EXPECT_EQ(core->state(), Manager::Running);
}

TEST_F(BrokerManagerTest, AMessageNoClientCouldBeSentIsRefusedBeforeItsTextIsMade)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the process's peak resident size is what this measures, and under a sanitizer it counts "
                    "the sanitizer's shadow and the freed memory it keeps back";
#endif
    constexpr size_t kMiB = size_t(1) << 20;
    transport->mostParamsBytes = 64 * kMiB;
    const int64_t connection = core->onClientConnected(transport.get());
    const int64_t all = core->onSubscribe(connection, "", "t", json("[]"), 0);
    // 15 MiB of a control byte: some 90 MiB of JSON, each byte written \u0001.
    Vorn::Variant params = Vorn::Variant::makeMap();
    params.setAt("name", std::string(15 * kMiB, '\x01'));
    if (!Vorn::Test::restartResidentPeak()) {
        GTEST_SKIP() << "this kernel cannot restart the process's peak resident size (/proc/self/clear_refs)";
    }
    const size_t before = Vorn::Test::residentPeakBytes();
    EXPECT_THROW(core->send("t", params), MessageTooLargeException);
    EXPECT_LT(Vorn::Test::residentPeakBytes() - before, 32 * kMiB) << "the message's text was made to be refused";

    // Within the bound it is written and sent whole.
    params.setAt("name", std::string(10 * kMiB, '\x01'));
    EXPECT_NO_THROW(core->send("t", params));
    ASSERT_TRUE(waitFor([&] { return transport->paramsOf(all).size() == 1; }));
    EXPECT_EQ(transport->paramsOf(all).front(), params.toJson());
}

} // namespace
