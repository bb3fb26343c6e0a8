// The messaging client against the host's own broker in-process: shared subscriptions, routing by
// subscription, unsubscribe and hello bookkeeping, connections nothing uses stopped, reconnect with
// replay (after a reconnect that replayed nothing too), a hello taken back that the broker forgets, a
// command refused while the connection goes on, the back-off and a stop during a pause.
#include "../BrokerTestSupport.h"
#include "support/ServiceOutcome.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>
#include <VornPlatform/Messaging/Client/Manager.h>

namespace {

using namespace VornPlatform::Messaging;
using Broker::Manager;
using Vorn::Test::waitFor;

/// The plug-ins' operations the client calls: every call recorded as "service.operation params".
class Subscribers : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string& service, const std::string& operation,
                       const std::string& params) const override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(service + "." + operation + " " + params);
        return Vorn::Variant();
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    size_t count(const std::string& prefix) const
    {
        const auto all = calls();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

class HelloCounter : public Vorn::Platform::Proxy::Messaging::Broker::IClientInfoReceiver {
public:
    void onClientHello(const Vorn::Platform::Proxy::Messaging::Broker::ClientInfo& info) override
    {
        std::lock_guard lock(m_mutex);
        m_versions.push_back(info.clientVersion);
        ++hellos;
    }
    void onClientDisconnected(const std::string& clientId) override
    {
        std::lock_guard lock(m_mutex);
        m_gone.push_back(clientId);
    }
    bool saw(const std::string& version) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_versions.begin(), m_versions.end(), version) != m_versions.end();
    }
    /// The broker told of the client's leaving.
    bool gone(const std::string& clientId) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_gone.begin(), m_gone.end(), clientId) != m_gone.end();
    }
    std::atomic<int> hellos{0};

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_versions;
    std::vector<std::string> m_gone;
};

struct ClientTest : Broker::Test::CoreFixture {
    Broker::BrokerConfig config;
    std::shared_ptr<Broker::WebSocket::Broker> server;
    Subscribers subscribers;
    std::shared_ptr<HelloCounter> helloCounter = std::make_shared<HelloCounter>();
    std::unique_ptr<Client::Manager> client;
    /// The caller the test's requests come from: a plug-in in the host's process.
    const Vorn::Platform::Caller plugin = Vorn::Platform::Caller::inProcess();

    Manager::Options coreOptions() override
    {
        Manager::Options options = shortOptions();
        options.retention = 60000;
        return options;
    }
    std::shared_ptr<Broker::IBroker> makeTransport() override
    {
        config.port = Vorn::Test::freeTcpPort();
        config.sendPingsAutomatically = false;
        server = std::make_shared<Broker::WebSocket::Broker>(config, engine, log);
        return server;
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        engine->addQueue("messagingClientConnections", 10);
        core->addClientInfoReceiver(helloCounter);
        core->start();
        ASSERT_TRUE(waitFor([&] { return server->state() == Broker::WebSocket::Broker::Listening; }));
        client = std::make_unique<Client::Manager>(clientOptions(), log, engine, subscribers);
        client->start();
    }
    void TearDown() override
    {
        client->stop();
        CoreFixture::TearDown();
    }
    static Client::Manager::Options clientOptions()
    {
        Client::Manager::Options options;
        options.reconnect.delayMin = std::chrono::milliseconds(20);
        options.reconnect.delayMax = std::chrono::milliseconds(200);
        return options;
    }
    Vorn::Url url() const { return Vorn::Url("ws://127.0.0.1:" + std::to_string(config.port) + "/platform/messages"); }
    static Client::Subscription subscription(const std::string& filter = "[]")
    {
        return Client::Subscription{"t", parseFilter(Vorn::Json::parse(filter))};
    }
    void subscribe(const std::string& operation, const std::string& filter = "[]")
    {
        client->addRequest(url(), std::make_shared<Client::SubscribeRequest>(
                                      Client::Callback{"Plug", operation, plugin}, subscription(filter)));
    }
    void unsubscribe(const std::string& operation, const std::string& filter = "[]")
    {
        client->addRequest(url(), std::make_shared<Client::UnsubscribeRequest>(
                                      Client::Callback{"Plug", operation, plugin}, subscription(filter)));
    }
    void hello(const std::string& version, std::vector<std::string> commands = {})
    {
        client->addRequest(url(), std::make_shared<Client::HelloRequest>(
                                      Client::HelloData{"plug-client", version, "Plug", commands, Vorn::Variant()}));
    }
    /// Queues a hello and waits until every request before it is answered: the broker saw them.
    void settle()
    {
        // Waits for this very hello: a count could be reached by an earlier one still on its way.
        const std::string marker = "settle-" + std::to_string(++m_settles);
        hello(marker);
        ASSERT_TRUE(waitFor([&] { return helloCounter->saw(marker); }));
    }
    int m_settles = 0;
};

TEST_F(ClientTest, SharesSubscriptionsAndRoutesBySubscription)
{
    subscribe("a");
    subscribe("b");
    subscribe("c", R"([{"op":"=","value":1,"param":"k"}])");
    settle();
    EXPECT_EQ(core->metrics().subscriptions, 2); // a and b share one on the wire
    core->send("t", Vorn::Json::parse(R"({"k":2})"));
    core->send("t", Vorn::Json::parse(R"({"k":1})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.c") == 1 && subscribers.count("Plug.a") == 2; }));
    EXPECT_EQ(subscribers.count("Plug.b"), 2U);
    EXPECT_EQ(subscribers.calls().front(), R"(Plug.a {"k":2})");

    // Unsubscribing one of two callbacks sends nothing; the last one ends the subscription.
    unsubscribe("a");
    settle();
    EXPECT_EQ(core->metrics().subscriptions, 2);
    unsubscribe("b");
    unsubscribe("never-subscribed", R"([{"op":"=","value":9,"param":"z"}])");
    settle();
    EXPECT_EQ(core->metrics().subscriptions, 1);
}

TEST_F(ClientTest, SendsAHelloOnlyWhenItChanged)
{
    hello("1");
    hello("1");
    settle();
    // The two equal hellos were one on the wire, then settle's own.
    EXPECT_EQ(helloCounter->hellos.load(), 2);
}

TEST_F(ClientTest, ReconnectResubscribesAndReplaysWhatWasMissed)
{
    subscribe("a");
    hello("1");
    settle();
    core->send("t", Vorn::Json::parse(R"({"n":1})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 1; }));

    // The transport goes away and comes back; the core keeps the orphan and its history.
    server->stop();
    ASSERT_TRUE(waitFor([&] { return core->metrics().connections == 0; }));
    core->send("t", Vorn::Json::parse(R"({"n":2})"));
    core->send("t", Vorn::Json::parse(R"({"n":3})"));
    server->start(*core);
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 3; }));
    core->send("t", Vorn::Json::parse(R"({"n":4})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 4; }));
    EXPECT_EQ(subscribers.calls(), (std::vector<std::string>{R"(Plug.a {"n":1})", R"(Plug.a {"n":2})",
                                                             R"(Plug.a {"n":3})", R"(Plug.a {"n":4})"}));
}

TEST_F(ClientTest, ACommandIsRefusedAndTheConnectionGoesOn)
{
    // A reply timeout short enough to pass while the test looks: the refusal must wait for no reply.
    client->stop();
    Client::Manager::Options shortReplies = clientOptions();
    shortReplies.reconnect.replyTimeout = std::chrono::milliseconds(300);
    client = std::make_unique<Client::Manager>(shortReplies, log, engine, subscribers);
    client->start();
    subscribe("a");
    const int before = helloCounter->hellos;
    hello("1", {"vorn.releaseClientSpoolingJob"});
    ASSERT_TRUE(waitFor([&] { return helloCounter->hellos > before; }));
    std::mutex resultMutex;
    std::optional<Broker::Command::Result> result;
    auto command = std::make_shared<Broker::Command>();
    command->clientId = "plug-client";
    command->callback = [&](int64_t, const Broker::Command::Result& finished) {
        std::lock_guard lock(resultMutex);
        result = finished;
    };
    core->sendCommand(command, std::nullopt);
    const auto answered = [&] {
        std::lock_guard lock(resultMutex);
        return result.has_value();
    };
    ASSERT_TRUE(waitFor(answered));
    {
        // Refused as the protocol refuses a command: a command error, which the broker records as an
        // unrecoverable error, carrying why.
        std::lock_guard lock(resultMutex);
        EXPECT_EQ(result->value, Broker::Command::Result::UnrecoverableError);
        EXPECT_EQ(result->data.toJson(), R"({"error":"This client executes no commands"})");
    }
    // The same connection takes the messages: no reconnect, and the refusal waits for no answer
    // (the reply timeout, short here, would fail the connection).
    core->send("t", Vorn::Json::parse(R"({"n":1})"));
    EXPECT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 1; }));
    settle();
    const auto failed = [&] {
        for (const auto& record : log->records())
            if (record.message.find("Client connection failed") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_FALSE(waitFor(failed, std::chrono::milliseconds(1000)));
    EXPECT_EQ(core->metrics().connections, 1);
}

TEST_F(ClientTest, AReconnectThatReplayedNothingKeepsTheLastMessageId)
{
    subscribe("a");
    settle();
    core->send("t", Vorn::Json::parse(R"({"n":1})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 1; }));
    const auto bounce = [&](const std::function<void()>& whileAway) {
        server->stop();
        ASSERT_TRUE(waitFor([&] { return core->metrics().connections == 0; }));
        whileAway();
        server->start(*core);
        settle(); // resubscribed on the new connection
    };
    // Back with nothing missed: the replay is empty, no message comes on that connection.
    bounce([] {});
    // Away again: what was published meanwhile is replayed from the last message the client had.
    bounce([&] { core->send("t", Vorn::Json::parse(R"({"n":2})")); });
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 2; }));
    EXPECT_EQ(subscribers.calls(), (std::vector<std::string>{R"(Plug.a {"n":1})", R"(Plug.a {"n":2})"}));
}

TEST_F(ClientTest, ConnectionsNothingUsesStopButNotAHelloOnlyConnection)
{
    client->stop();
    Client::Manager::Options options = clientOptions();
    options.upkeepPeriod = std::chrono::milliseconds(20);
    options.orphanIdleTime = std::chrono::milliseconds(100);
    client = std::make_unique<Client::Manager>(options, log, engine, subscribers);
    client->start();
    subscribe("a");
    unsubscribe("a");
    settle(); // a hello: this connection is needed
    EXPECT_FALSE(waitFor([&] { return client->connectionCount() == 0; }, std::chrono::milliseconds(400)));

    // A second broker URL (the same broker under another name) with nothing left on it stops.
    const Vorn::Url other("ws://127.0.0.1:" + std::to_string(config.port) + "/other");
    client->addRequest(
        other, std::make_shared<Client::SubscribeRequest>(Client::Callback{"Plug", "x", plugin}, subscription()));
    client->addRequest(
        other, std::make_shared<Client::UnsubscribeRequest>(Client::Callback{"Plug", "x", plugin}, subscription()));
    EXPECT_TRUE(waitFor([&] { return client->connectionCount() == 1; }));
}

TEST_F(ClientTest, ALastUnsubscribeReachesTheBrokerAndEndsTheConnection)
{
    // The shipped upkeep (a minute) and orphan time: nothing here waits for them.
    client->stop();
    client = std::make_unique<Client::Manager>(Client::Manager::Options{}, log, engine, subscribers);
    client->start();
    const auto request = [&](bool subscribe) {
        const Client::Callback callback{"Plug", "x", plugin};
        if (subscribe) {
            client->addRequest(url(), std::make_shared<Client::SubscribeRequest>(callback, subscription()));
        } else {
            client->addRequest(url(), std::make_shared<Client::UnsubscribeRequest>(callback, subscription()));
        }
    };
    request(true);
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == 1 && core->metrics().connections == 1; }));
    request(false);
    // The broker is told before the connection ends: it keeps a departed client's subscriptions.
    EXPECT_TRUE(waitFor([&] {
        return core->metrics().subscriptions == 0 && core->metrics().connections == 0 && client->connectionCount() == 0;
    }));

    // Subscribed again while the connection stops: a new one takes the request once the old has
    // ended, not at the next upkeep.
    request(true);
    request(false);
    request(true);
    EXPECT_TRUE(waitFor([&] { return core->metrics().subscriptions == 1 && client->connectionCount() == 1; }));
}

TEST_F(ClientTest, AHelloWithoutClientIdTakesTheHelloBackAndEndsAConnectionNothingElseUses)
{
    const auto takeBack = [&](const Vorn::Url& at) {
        client->addRequest(at,
                           std::make_shared<Client::HelloRequest>(Client::HelloData{"", "", "", {}, Vorn::Variant()}));
    };
    // A URL that only said hello (and is still waiting for the answer) ends once the hello is taken back.
    settle();
    ASSERT_EQ(client->connectionCount(), 1u);
    hello("2");
    takeBack(url());
    EXPECT_TRUE(waitFor([&] { return client->connectionCount() == 0 && core->metrics().connections == 0; }));
    // With nothing there, a take-back opens nothing.
    takeBack(url());
    EXPECT_EQ(client->connectionCount(), 0u);

    // A subscription keeps the connection; messages still come.
    subscribe("a");
    settle();
    takeBack(url());
    EXPECT_FALSE(waitFor([&] { return client->connectionCount() == 0; }, std::chrono::milliseconds(300)));
    core->send("t", Vorn::Json::parse(R"({"n":1})"));
    EXPECT_TRUE(waitFor([&] { return subscribers.count("Plug.a") >= 1; }));
    unsubscribe("a");
    EXPECT_TRUE(waitFor([&] { return client->connectionCount() == 0; }));
}

TEST_F(ClientTest, AHelloTakenBackLeavesTheBrokerWithoutTheClientWhileASubscriptionGoesOn)
{
    subscribe("a");
    hello("1", {"vorn.releaseClientSpoolingJob"});
    ASSERT_TRUE(waitFor([&] { return helloCounter->saw("1"); }));
    core->send("t", Vorn::Json::parse(R"({"n":1})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 1; }));

    // Taken back, then a subscribe behind it: in order, on the connection that follows.
    client->addRequest(url(),
                       std::make_shared<Client::HelloRequest>(Client::HelloData{"", "", "", {}, Vorn::Variant()}));
    subscribe("b", R"([{"op":"=","value":1,"param":"k"}])");
    core->send("t", Vorn::Json::parse(R"({"n":2})"));
    // The broker tells its receivers the client left; before, it kept the client for as long as the
    // subscription kept the connection.
    ASSERT_TRUE(waitFor([&] { return helloCounter->gone("plug-client"); }));

    const auto command = [](std::function<void(const Broker::Command::Result&)> done) {
        auto made = std::make_shared<Broker::Command>();
        made->clientId = "plug-client";
        made->callback = [done = std::move(done)](int64_t, const Broker::Command::Result& result) { done(result); };
        return made;
    };
    EXPECT_EQ(
        Vorn::Test::messageOf([&] { core->sendCommand(command([](const Broker::Command::Result&) {}), std::nullopt); }),
        "Can not send command. | error=Unknown client 'plug-client'");
    // One that may wait for the client is never handed to this connection: its time passes.
    std::atomic<int> result{-1};
    core->sendCommand(command([&](const Broker::Command::Result& ended) { result = ended.value; }),
                      std::chrono::seconds(1));
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitFor([&] { return result != -1; }));
    EXPECT_EQ(result.load(), 6); // notDelivered: the broker does not know the client

    // The subscriptions go on: what was published while the connection was made anew is replayed
    // once, and the subscribe behind the take-back was made (beside the old connection's orphan).
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == 3; }));
    core->send("t", Vorn::Json::parse(R"({"k":1,"n":3})"));
    ASSERT_TRUE(waitFor([&] { return subscribers.count("Plug.a") == 3 && subscribers.count("Plug.b") == 1; }));
    std::vector<std::string> a;
    for (const std::string& call : subscribers.calls())
        if (call.rfind("Plug.a", 0) == 0)
            a.push_back(call);
    EXPECT_EQ(a, (std::vector<std::string>{R"(Plug.a {"n":1})", R"(Plug.a {"n":2})", R"(Plug.a {"k":1,"n":3})"}));
    EXPECT_EQ(log->getAndClear().find("Invalid OpCode"), std::string::npos);
    EXPECT_EQ(client->connectionCount(), 1u);
    EXPECT_EQ(helloCounter->hellos.load(), 1);
}

TEST_F(ClientTest, AHelloTheQueueTakesBackIsNotSent)
{
    // Said and taken back while the broker is away: once it is back, it never hears of the client,
    // so no command waiting for it can reach it.
    server->stop();
    subscribe("a");
    hello("1", {"vorn.releaseClientSpoolingJob"});
    client->addRequest(url(),
                       std::make_shared<Client::HelloRequest>(Client::HelloData{"", "", "", {}, Vorn::Variant()}));
    subscribe("b", R"([{"op":"=","value":1,"param":"k"}])");
    server->start(*core);
    ASSERT_TRUE(waitFor([&] { return core->metrics().subscriptions == 2; }));
    EXPECT_EQ(helloCounter->hellos.load(), 0);
}

TEST_F(ClientTest, AUrlHoldsItsCallersPlacesInParts)
{
    using Vorn::Platform::Caller;
    using Vorn::Platform::CallerScope;
    // A broker that is not there: every request waits, holding its place.
    const Vorn::Url dead("ws://127.0.0.1:1/");
    const auto outcome = [&](Client::Request::Type type, int topic) {
        const Client::Callback callback{"Plug", "x", Caller::current()};
        const Client::Subscription subscription{"t" + std::to_string(topic), {}};
        std::shared_ptr<Client::Request> request;
        if (type == Client::Request::Subscribe) {
            request = std::make_shared<Client::SubscribeRequest>(callback, subscription);
        } else if (type == Client::Request::Unsubscribe) {
            request = std::make_shared<Client::UnsubscribeRequest>(callback, subscription);
        } else {
            request = std::make_shared<Client::HelloRequest>(Client::HelloData{"c", "1", "n", {}, Vorn::Variant()});
        }
        std::string added;
        const std::string thrown = Vorn::Test::outcomeOf([&] {
            added = client->addRequest(dead, request) == Client::Manager::Added::Queued ? "queued" : "dropped";
        });
        return thrown == "ok" ? added : thrown;
    };
    const auto fill = [&](Caller caller, int from, int count) {
        CallerScope as(caller);
        for (int topic = from; topic < from + count; ++topic)
            if (outcome(Client::Request::Subscribe, topic) != "queued")
                return topic - from;
        return count;
    };
    const std::string tooMany = "invalidOperation: Too many subscriptions and waiting requests for one broker URL | ";
    const Caller first = Caller::newApiClient();
    ASSERT_EQ(fill(first, 0, 25), 25);
    {
        CallerScope as(first);
        EXPECT_EQ(outcome(Client::Request::Subscribe, 25), tooMany + "held=25 | maximum=25 | holder=this API client");
        EXPECT_EQ(outcome(Client::Request::Hello, 0), tooMany + "held=25 | maximum=25 | holder=this API client");
    }
    ASSERT_EQ(fill(Caller::newApiClient(), 100, 25), 25);
    {
        CallerScope as(Caller::newApiClient());
        EXPECT_EQ(outcome(Client::Request::Subscribe, 200), tooMany + "held=50 | maximum=50 | holder=API clients");
    }
    // The plug-ins' half is left them, and they may hold the whole.
    ASSERT_EQ(fill(Caller::inProcess(), 300, 50), 50);
    EXPECT_EQ(outcome(Client::Request::Subscribe, 400), tooMany + "held=100 | maximum=100");

    // Beyond the bound an unsubscribe is taken while it may still undo one of the 100 subscriptions.
    CallerScope as(first);
    int taken = 0;
    while (taken < 200 && outcome(Client::Request::Unsubscribe, taken) == "queued")
        ++taken;
    EXPECT_EQ(taken, 100);
}

TEST_F(ClientTest, EachCallerKeepsThePlacesOfItsOwnCallbacksAcrossAReconnect)
{
    using Vorn::Platform::Caller;
    using Vorn::Platform::CallerScope;
    // Three API clients share one subscription, each with its own callback; the first has a second
    // subscription. A request takes its place for the caller asking, a confirmed subscribe hands it
    // to its callback, and an unsubscribe gives back the place of the callback it removes.
    const Caller callers[] = {Caller::newApiClient(), Caller::newApiClient(), Caller::newApiClient()};
    const std::string one = R"([{"op":"=","value":1,"param":"k"}])";
    const auto request = [&](int who, bool subscribing, const std::string& filter = "[]") {
        CallerScope as(callers[who]);
        const Client::Callback callback{"Plug", "c" + std::to_string(who), callers[who]};
        if (subscribing) {
            client->addRequest(url(), std::make_shared<Client::SubscribeRequest>(callback, subscription(filter)));
        } else {
            client->addRequest(url(), std::make_shared<Client::UnsubscribeRequest>(callback, subscription(filter)));
        }
    };
    const auto places = [&] {
        std::vector<size_t> held;
        for (const Caller& caller : callers)
            held.push_back(client->placesHeldBy(url(), caller));
        return held;
    };
    const auto delivered = [&](int who) { return subscribers.count("Plug.c" + std::to_string(who)); };
    for (int who : {0, 1, 2})
        request(who, true);
    request(0, true, one);
    settle();
    EXPECT_EQ(places(), (std::vector<size_t>{2, 1, 1}));
    EXPECT_EQ(core->metrics().subscriptions, 2);

    // The broker goes away; the second caller unsubscribes meanwhile.
    server->stop();
    ASSERT_TRUE(waitFor([&] { return core->metrics().connections == 0; }));
    request(1, false);
    EXPECT_EQ(places(), (std::vector<size_t>{2, 2, 1})); // its unsubscribe waits, holding a place
    server->start(*core);
    settle(); // subscribed again: each callback with its caller's place, the second one's removed
    EXPECT_EQ(places(), (std::vector<size_t>{2, 0, 1}));
    core->send("t", Vorn::Json::parse(R"({"k":2})"));
    ASSERT_TRUE(waitFor([&] { return delivered(0) == 1 && delivered(2) == 1; }));
    EXPECT_EQ(delivered(1), 0U);

    // The first gives up the shared subscription (the third still has it), then the third (the last
    // of it: the broker is told); the first keeps its other one.
    request(0, false);
    settle();
    EXPECT_EQ(places(), (std::vector<size_t>{1, 0, 1}));
    request(2, false);
    settle();
    EXPECT_EQ(places(), (std::vector<size_t>{1, 0, 0}));
    core->send("t", Vorn::Json::parse(R"({"k":1})"));
    ASSERT_TRUE(waitFor([&] { return delivered(0) == 2; }));
    EXPECT_EQ(delivered(2), 1U);
}

TEST_F(ClientTest, StopDuringAReconnectPauseEndsAtOnce)
{
    Client::Manager::Options options = clientOptions();
    options.reconnect.delayMin = std::chrono::seconds(60);
    Client::Manager lonely(options, log, engine, subscribers);
    lonely.start();
    const int closedPort = Vorn::Test::freeTcpPort();
    lonely.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(closedPort) + "/"),
                      std::make_shared<Client::HelloRequest>(Client::HelloData{"x", "1", "x", {}, Vorn::Variant()}));
    ASSERT_TRUE(waitFor([&] { return log->getAndClear().find("Client connection failed.") != std::string::npos; }));
    const auto before = std::chrono::steady_clock::now();
    lonely.stop();
    // At once; before, the pause's whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    EXPECT_EQ(lonely.connectionCount(), 0U);
}

} // namespace
