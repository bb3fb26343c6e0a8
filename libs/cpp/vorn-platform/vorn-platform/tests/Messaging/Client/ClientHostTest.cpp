// The "MessagingClient" service as callers over the RPC API meet it in the real host, at its shipped
// settings: the connections it opens for them give their descriptors back once nothing uses them,
// callers can have only so many broker URLs open at once, a hello taken back is forgotten by the
// broker (the host's own) while a subscription keeps the connection, and commands the broker sends
// the client are refused on a connection that goes on taking every message.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

class ClientHostTest : public VornPlatform::Test::HostFixture {
protected:
    // The broker's topic "fixture.news" comes from the plug-in, which publishes on it all the time.
    void SetUp() override
    {
        ASSERT_TRUE(boot({"plugin_messages", "plugin_good"}, "[messages]\nport=" + std::to_string(m_brokerPort) + "\n",
                         {"APP_ENV=tests"})
                        .booted());
    }

    /// The host's open descriptors.
    int descriptors()
    {
        int count = 0;
        std::error_code error;
        for (auto it =
                 std::filesystem::directory_iterator("/proc/" + std::to_string(m_host->process().pid()) + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++count;
        return count;
    }
    /// "ok", or the error a call was answered with; made by an API client, or as the C++ plug-in's own.
    std::string call(const std::string& operation, const std::string& params, bool asPlugin = false)
    {
        const std::string reply = m_host->call(asPlugin ? "Good callOwn " + Vorn::Json::Object()
                                                                                .add("service", "MessagingClient")
                                                                                .add("operation", operation)
                                                                                .add("paramsText", params)
                                                                                .toJson()
                                                        : "MessagingClient " + operation + " " + params);
        return VornPlatform::Test::replyOutcome(reply);
    }
    static std::string subscription(const std::string& url, const std::string& topic = "fixture.news",
                                    const std::string& filter = "[]")
    {
        return R"({"url":")" + url + R"(","topic":")" + topic + R"(","filter":)" + filter +
               R"(,"callback":{"service":"MessagingClient","operation":"testCallback"}})";
    }
    /// A broker URL nothing listens on, one for each `n`.
    static std::string deadUrl(int n) { return "ws://127.0.0.1:1/dead" + std::to_string(n); }

    const int m_brokerPort = Vorn::Test::freeTcpPort();
};

TEST_F(ClientHostTest, ConnectionsNothingUsesGiveTheirDescriptorsBack)
{
    const int before = descriptors();
    // A live broker (the host's own): the connection is made (the client's socket, its I/O, and the
    // broker's end, all the host's) and serves two subscriptions.
    const std::string live = "ws://127.0.0.1:" + std::to_string(m_brokerPort) + "/";
    ASSERT_EQ(call("subscribe", subscription(live)), "ok");
    const std::string countIsOne = R"([{"op":"=","param":"count","value":1}])";
    ASSERT_EQ(call("subscribe", subscription(live, "fixture.news", countIsOne)), "ok");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return descriptors() >= before + 5; }))
        << "before: " << before << ", now: " << descriptors() << m_host->process().out();

    // Brokers that never answer: every connection keeps trying, each attempt a moment long. More
    // than an API client may open: the plug-in's own.
    constexpr int kUrls = 200;
    for (int i = 0; i < kUrls; ++i)
        ASSERT_EQ(call("subscribe", subscription(deadUrl(i)), true), "ok") << i;
    // Connections waiting for their next attempt (or for their turn) hold nothing: only the few
    // attempts under way do.
    EXPECT_LT(descriptors(), before + 60) << "before: " << before;

    for (int i = 0; i < kUrls; ++i)
        ASSERT_EQ(call("unsubscribe", subscription(deadUrl(i))), "ok") << i;
    // An unsubscribe from a URL never subscribed opens nothing.
    for (int i = kUrls; i < 2 * kUrls; ++i)
        ASSERT_EQ(call("unsubscribe", subscription(deadUrl(i))), "ok") << i;
    ASSERT_EQ(call("unsubscribe", subscription(live)), "ok");
    ASSERT_EQ(call("unsubscribe", subscription(live, "fixture.news", countIsOne)), "ok");
    // Every connection closes once its last subscription is gone, the live one too (its socket and
    // the broker's end of it are both the host's).
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return descriptors() <= before + 2; }, std::chrono::seconds(60)))
        << "before: " << before << ", now: " << descriptors();
    EXPECT_EQ(m_host->call(R"(MemCache getKey {"key":"x"})").substr(0, 12), R"({"result":0,)");
}

TEST_F(ClientHostTest, BrokerUrlsOpenAtOnceAreBounded)
{
    // One API client's part of the 256.
    constexpr int kLimit = 64;
    const int before = descriptors();
    for (int i = 0; i < kLimit; ++i)
        ASSERT_EQ(call("subscribe", subscription(deadUrl(i))), "ok") << i;
    const std::string refusal = "invalidOperation: Too many broker connections are open: a new broker URL is "
                                "refused until one is no longer used | connections=64 | maximum=64 | "
                                "holder=this API client";
    // The next new URL is refused, by subscribe and hello alike; URLs already open take more.
    EXPECT_EQ(call("subscribe", subscription(deadUrl(kLimit))), refusal);
    EXPECT_EQ(call("hello", R"({"clientId":"c","clientVersion":"1","clientName":"n","supportedCommands":[],)"
                            R"("additionalInfo":null,"url":")" +
                                deadUrl(kLimit + 1) + R"("})"),
              refusal);
    EXPECT_EQ(call("subscribe", subscription(deadUrl(0), "another.topic")), "ok");
    // The host answers on, and holds no more than a few descriptors for all these connections.
    EXPECT_EQ(m_host->call(R"(MemCache getKey {"key":"x"})").substr(0, 12), R"({"result":0,)");
    EXPECT_LT(descriptors(), before + 60) << "before: " << before;

    // A URL given up makes room for another once its connection has ended.
    ASSERT_EQ(call("unsubscribe", subscription(deadUrl(1))), "ok");
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return call("subscribe", subscription(deadUrl(kLimit))) == "ok"; },
                                    std::chrono::seconds(60)));
}

TEST_F(ClientHostTest, AHelloTakenBackIsForgottenByTheBrokerWhileTheSubscriptionGoesOn)
{
    const std::string live = "ws://127.0.0.1:" + std::to_string(m_brokerPort) + "/";
    // Messages whose "key" is `key` land in the cache, through the subscription's callback.
    const auto storing = [&](const std::string& key) {
        return R"({"url":")" + live + R"(","topic":"fixture.news","filter":[{"op":"=","param":"key","value":")" + key +
               R"("}],"callback":{"service":"MemCache","operation":"setKey"}})";
    };
    const auto cached = [&](const std::string& key) {
        const Vorn::Variant reply = Vorn::Json::parse(m_host->call(R"(MemCache getKey {"key":")" + key + R"("})"));
        return reply["data"].isString() ? static_cast<std::string>(reply["data"]) : std::string();
    };
    // Published until it arrives: a subscription takes messages from its confirmation on.
    const auto arrives = [&](const std::string& key, const std::string& value) {
        return Vorn::Test::waitFor([&] {
            const std::string sent = m_host->call(R"(Messages send {"topic":"fixture.news","params":{"key":")" + key +
                                                  R"(","value":")" + value + R"("}})");
            return VornPlatform::Test::replyOutcome(sent) == "ok" && cached(key) == value;
        });
    };
    const auto hello = [&](const std::string& clientId, const std::string& commands) {
        return call("hello", R"({"clientId":")" + clientId +
                                 R"(","clientVersion":"1","clientName":"n",)"
                                 R"("supportedCommands":)" +
                                 commands + R"(,"additionalInfo":null,"url":")" + live + R"("})");
    };
    const std::string command = R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob",)"
                                R"("clientId":"c1","params":{},"keepAliveTimeout":5,"executionTimeout":30},)"
                                R"("callback":{"service":"MessagingClient","operation":"testCallback","params":null})";
    ASSERT_EQ(call("subscribe", storing("mark")), "ok");
    ASSERT_TRUE(arrives("mark", "1"));
    // A client that executes the command says hello; the subscription after it shows it answered.
    ASSERT_EQ(hello("c1", R"(["vorn.releaseClientSpoolingJob"])"), "ok");
    ASSERT_EQ(call("subscribe", storing("said")), "ok");
    ASSERT_TRUE(arrives("said", "1"));

    // Taken back; the subscription after it shows it was done.
    ASSERT_EQ(hello("", "[]"), "ok");
    ASSERT_EQ(call("subscribe", storing("after")), "ok");
    ASSERT_TRUE(arrives("after", "1"));

    // The broker no longer knows the client: refused at once, as a client that never said hello.
    EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(command + "}")),
              "invalidOperation: Can not send command. | error=Unknown client 'c1'");
    // One that may wait for it waits: it is not handed to the connection that took the hello back.
    EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(command + R"(,"clientAvailableTimeout":60})")), "ok");
    // The subscriptions go on, on the connection made anew.
    EXPECT_TRUE(arrives("mark", "2"));
    EXPECT_TRUE(arrives("said", "2"));
    // A command frame reaching the client would have failed its connection.
    EXPECT_EQ(m_host->process().out().find("Invalid OpCode"), std::string::npos) << m_host->process().out();
}

TEST_F(ClientHostTest, CommandsToTheClientAreRefusedWhileItsSubscriptionTakesEveryMessage)
{
    const std::string live = "ws://127.0.0.1:" + std::to_string(m_brokerPort) + "/";
    // Every message of the group lands in the cache under its own key.
    ASSERT_EQ(call("subscribe", R"({"url":")" + live +
                                    R"(","topic":"fixture.news","filter":[{"op":"=","param":"group","value":"g"}],)"
                                    R"("callback":{"service":"MemCache","operation":"setKey"}})"),
              "ok");
    const auto publish = [&](const std::string& key) {
        return VornPlatform::Test::replyOutcome(m_host->call(
            R"(Messages send {"topic":"fixture.news","params":{"group":"g","key":")" + key + R"(","value":"1"}})"));
    };
    const auto cached = [&](const std::string& key) {
        return m_host->call(R"(MemCache getKey {"key":")" + key + R"("})").find(R"("data":"1")") != std::string::npos;
    };
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return publish("ready") == "ok" && cached("ready"); }));
    ASSERT_EQ(call("hello", R"({"clientId":"c1","clientVersion":"1","clientName":"n",)"
                            R"("supportedCommands":["vorn.releaseClientSpoolingJob"],"additionalInfo":null,"url":")" +
                                live + R"("})"),
              "ok");
    // Confirmed once a subscribe queued behind it is.
    ASSERT_EQ(call("subscribe", subscription(live, "another.topic")), "ok");
    const std::string command = R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob",)"
                                R"("clientId":"c1","params":{},"keepAliveTimeout":5,"executionTimeout":30},)"
                                R"("callback":{"service":"Absent","operation":"result","params":null},)"
                                R"("clientAvailableTimeout":60})";
    // Commands among the messages, the first as soon as the hello is confirmed; each is answered.
    constexpr int kMessages = 300;
    constexpr int kCommands = 5;
    for (int i = 0; i < kMessages; ++i) {
        if (i % (kMessages / kCommands) == 0) {
            ASSERT_EQ(VornPlatform::Test::replyOutcome(m_host->call(command)), "ok") << i;
        }
        ASSERT_EQ(publish("m" + std::to_string(i)), "ok") << i;
    }
    std::vector<int> missing;
    const bool all = Vorn::Test::waitFor([&] {
        missing.clear();
        for (int i = 0; i < kMessages; ++i)
            if (!cached("m" + std::to_string(i)))
                missing.push_back(i);
        return missing.empty();
    });
    EXPECT_TRUE(all) << missing.size() << " of " << kMessages << " never arrived, the first m" << missing.front();
    // Each command finished (its callback, a service that does not exist, fails as it is called),
    // and none failed the connection.
    const auto finished = [&] {
        const std::string out = m_host->process().out();
        size_t count = 0;
        for (size_t at = out.find("performing command callback"); at != std::string::npos;
             at = out.find("performing command callback", at + 1))
            ++count;
        return count == kCommands;
    };
    EXPECT_TRUE(Vorn::Test::waitFor(finished)) << m_host->process().out();
    EXPECT_EQ(m_host->process().out().find("Invalid OpCode"), std::string::npos) << m_host->process().out();
    EXPECT_EQ(m_host->process().out().find("Client connection failed"), std::string::npos) << m_host->process().out();
}

TEST_F(ClientHostTest, BrokersThatSendCommandsAndNeverReadHoldTheHostWithinTheBound)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a ThreadSanitizer build reads the 8 MiB request ids at some 4 MB/s: the connections' thread then "
                    "took about a thousand of the tiny commands in two minutes, far from what fills their bound";
#endif
    // Brokers of an API client's choosing that send the client commands and never read its answers.
    // Each answer echoed the request id whole and was queued without a bound while the client read
    // on: these three made the host hold some 488 MiB, 247 MiB and 33 MiB more.
    struct Flood {
        const char* name;
        int commands;
        int requestIdBytes;
    };
    const Flood floods[] = {
        {"8 MiB request ids", 60, 8 << 20}, {"64 KiB request ids", 4000, 64 << 10}, {"tiny commands", 300000, 1}};
    const std::string script =
        (std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "tls_broker.py").string();
    std::vector<std::unique_ptr<Vorn::Test::ChildProcess>> brokers;
    std::vector<std::string> urls;
    for (const Flood& flood : floods) {
        const int port = Vorn::Test::freeTcpPort();
        brokers.push_back(std::make_unique<Vorn::Test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, "commands", std::to_string(port),
                                     std::to_string(flood.commands), std::to_string(flood.requestIdBytes), "mute"}));
        ASSERT_TRUE(brokers.back()->waitForOutput("listening")) << brokers.back()->out();
        urls.push_back("ws://127.0.0.1:" + std::to_string(port) + "/");
    }
    // The host's own broker serves another subscription of the client meanwhile.
    const std::string live = "ws://127.0.0.1:" + std::to_string(m_brokerPort) + "/";
    ASSERT_EQ(call("subscribe", R"({"url":")" + live +
                                    R"(","topic":"fixture.news","filter":[{"op":"=","param":"group","value":"g"}],)"
                                    R"("callback":{"service":"MemCache","operation":"setKey"}})"),
              "ok");
    int served = 0;
    const auto servesOtherUrls = [&] {
        const std::string key = "k" + std::to_string(served);
        return Vorn::Test::waitFor([&] {
            const std::string sent = m_host->call(
                R"(Messages send {"topic":"fixture.news","params":{"group":"g","key":")" + key + R"(","value":"1"}})");
            return VornPlatform::Test::replyOutcome(sent) == "ok" &&
                   m_host->call(R"(MemCache getKey {"key":")" + key + R"("})").find(R"("data":"1")") !=
                       std::string::npos;
        });
    };
    ASSERT_TRUE(servesOtherUrls());
    const int pid = m_host->process().pid();
    const size_t before = Vorn::Test::residentBytes(pid);
    size_t most = before;
    for (const std::string& url : urls)
        ASSERT_EQ(call("subscribe", subscription(url)), "ok");
    // Until the two with long request ids have sent everything (or, on a slow machine, had their
    // connection ended by the reply timeout first: they answer no request) and the third has filled
    // its connection's bound: its client then reads no more of it.
    const auto ended = [&](Vorn::Test::ChildProcess& broker) {
        return broker.out().find("all sent") != std::string::npos ||
               broker.out().find("cut after") != std::string::npos;
    };
    const auto floodsDone = [&] {
        most = std::max(most, Vorn::Test::residentBytes(pid));
        return ended(*brokers[0]) && ended(*brokers[1]) &&
               m_host->process().out().find("reading from it waits until it does | url=" + urls[2]) !=
                   std::string::npos;
    };
    // The host serves its other URLs meanwhile, each round a message delivered and read back.
    bool servedAll = true;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            servedAll = servedAll && servesOtherUrls();
            ++served;
            return !servedAll || floodsDone();
        },
        std::chrono::seconds(120)))
        << brokers[0]->out() << brokers[1]->out() << m_host->process().out();
    EXPECT_TRUE(servedAll);
    EXPECT_TRUE(floodsDone()) << brokers[0]->out() << brokers[1]->out();
    constexpr size_t kMiB = 1 << 20;
    std::cout << "[ measured ] the host held " << (most - std::min(most, before)) / kMiB
              << " MiB more at most while the brokers sent " << served << " rounds of other messages\n";
#if !defined(__SANITIZE_ADDRESS__)
    // (Under AddressSanitizer the resident size holds its quarantine of freed memory.)
    EXPECT_LT(most - std::min(most, before), 160 * kMiB);
#endif
    // The broker that reads nothing is cut once the connection has waited for it (its reply and idle
    // timeouts, 30 s); the host serves on.
    EXPECT_TRUE(brokers[2]->waitForOutput("cut after", std::chrono::seconds(120))) << brokers[2]->out();
    EXPECT_TRUE(servesOtherUrls());
}

TEST(ClientHostStopTest, SilentBrokerDoesNotHoldTheStop)
{
    // A broker that completes the WebSocket upgrade and then never answers, nor reads: the
    // subscribe sent to it waits for its answer when the host stops. Waiting for it held the
    // "Services" step for the whole reply timeout (30 s); the stop drops such a connection at once.
    const int port = Vorn::Test::freeTcpPort();
    Vorn::Test::ChildProcess broker(
        {"/usr/bin/python3",
         (std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "tls_broker.py").string(),
         "mute", std::to_string(port)});
    ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();

    Vorn::Test::TempDir temp;
    VornPlatform::Test::RpcHost host(temp.path(), VORN_PLATFORM_EXE, {}, {}, {"APP_ENV=tests"});
    ASSERT_TRUE(host.booted());
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    const std::string reply =
        host.call(R"(MessagingClient subscribe {"url":")" + url +
                  R"(","topic":"t","filter":[],"callback":{"service":"MessagingClient","operation":"testCallback"}})");
    ASSERT_NE(reply.find(R"("result":0)"), std::string::npos) << reply;
    ASSERT_TRUE(broker.waitForOutput("upgraded")) << broker.out();
    ASSERT_TRUE(host.process().waitForOutput("Client connected.")) << host.process().out();

    const auto began = std::chrono::steady_clock::now();
    const auto result = host.stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // Neither the reply timeout nor the step's own limit (10 s) ends the wait: nothing waits for it.
    // A stop that waited is named by the step's Error ("Service did not stop in time"); the bound
    // only catches one held far longer, as the reply timeout held it.
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("did not answer the request in time"), std::string::npos) << result.out;
    EXPECT_LT(took, std::chrono::seconds(60)) << result.out;
    std::cout << "stop with a silent broker took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

} // namespace
