// Real WebSocket clients (python3-websockets) against the broker: filtered subscriptions, replay
// after a reconnect, a command answered with progress and a result, a foreign Origin refused.
#include "../BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>

#include <filesystem>
#include <sstream>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
using Vorn::Test::ChildProcess;
using Vorn::Test::waitFor;

std::string script()
{
    // Built from VORN_PLATFORM_TEST_SOURCE_DIR, so the script is found whatever directory the test
    // runs from.
    return (std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "broker_client.py")
        .string();
}

/// The "message ID PARAMS" lines of a subscriber's output.
std::vector<std::pair<int64_t, std::string>> messagesOf(const std::string& output)
{
    std::vector<std::pair<int64_t, std::string>> messages;
    std::istringstream lines(output);
    std::string word;
    // Reads word by word: each "message" is followed by the message id and its params, and params
    // is read as a single word, so this holds only while the script prints JSON without spaces.
    while (lines >> word) {
        if (word == "message") {
            int64_t id = 0;
            std::string params;
            lines >> id >> params;
            messages.emplace_back(id, params);
        }
    }
    return messages;
}

struct PythonClientsTest : Test::CoreFixture {
    BrokerConfig config;

    void SetUp() override
    {
        // Skips rather than fails on machines whose python3 cannot import websockets.
        if (Vorn::Test::runChild({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
            GTEST_SKIP() << "python3-websockets is not installed";
        }
        // config is filled in before CoreFixture::SetUp, and makeTransport hands this config to
        // the WebSocket broker, so clients reach it on config.port.
        config.port = Vorn::Test::freeTcpPort();
        config.sendPingsAutomatically = false;
        CoreFixture::SetUp();
        // The core is started here; the tests publish through it and read its metrics.
        core->start();
    }
    /// Retention long enough for a python client to start again, however loaded the machine.
    Manager::Options coreOptions() override
    {
        Manager::Options options = shortOptions();
        // Only retention is raised, to 60000; every other option keeps the short settings.
        options.retention = 60000;
        return options;
    }
    std::shared_ptr<IBroker> makeTransport() override
    {
        // A real WebSocket broker serves as the transport, so the python clients reach it over
        // TCP.
        return std::make_shared<WebSocket::Broker>(config, engine, log);
    }
    std::vector<std::string> argv(std::vector<std::string> words)
    {
        // The mode word comes first and the port always second: {"subscribe","t",filter,"2"}
        // becomes python3 <script> subscribe <port> t <filter> 2.
        std::vector<std::string> all = {"/usr/bin/python3", script(), words[0], std::to_string(config.port)};
        all.insert(all.end(), words.begin() + 1, words.end());
        return all;
    }
};

TEST_F(PythonClientsTest, SubscribesWithAFilterAndReplaysAfterReconnect)
{
    // iequals compares job.state regardless of case: "done" (n 2) and "Done" (n 4) pass, "open" (n
    // 1) does not, and n 3 has a text job with no state at all.
    const std::string filter = R"([{"op":"iequals","value":"DONE","param":"job.state"}])";
    ChildProcess first(argv({"subscribe", "t", filter, "2"}));
    ASSERT_TRUE(first.waitForOutput("subscribed")) << first.out();
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"open"},"n":1})"));
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"done"},"n":2})"));
    core->send("t", Vorn::Json::parse(R"({"job":"done","n":3})"));
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"Done"},"n":4})"));
    const auto firstRun = first.wait();
    ASSERT_EQ(firstRun.exitCode, 0) << firstRun.out << firstRun.err;
    const auto seen = messagesOf(firstRun.out);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].second, R"({"job":{"state":"done"},"n":2})");
    EXPECT_EQ(seen[1].second, R"({"job":{"state":"Done"},"n":4})");

    // Gone: what its subscription matches meanwhile stays in the history for the reconnect.
    ASSERT_TRUE(waitFor([&] { return core->metrics().connections == 0; }));
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"done"},"n":5})"));
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"open"},"n":6})"));
    // sent counts every published message, matched or not, so 6 means n 5 and n 6 have both been
    // handled.
    ASSERT_TRUE(waitFor([&] { return core->metrics().sent == 6; }));
    // The id of n 4, the last one seen, is passed, so the reconnect replays from after it: n 5
    // matches and n 6 does not.
    ChildProcess second(argv({"subscribe", "t", filter, "2", std::to_string(seen[1].first)}));
    // Waiting for the replayed message before publishing n 7 keeps the replay ahead of the live
    // message in the output.
    ASSERT_TRUE(second.waitForOutput("message")) << second.out();
    core->send("t", Vorn::Json::parse(R"({"job":{"state":"done"},"n":7})"));
    const auto secondRun = second.wait();
    ASSERT_EQ(secondRun.exitCode, 0) << secondRun.out << secondRun.err;
    const auto replayed = messagesOf(secondRun.out);
    ASSERT_EQ(replayed.size(), 2U);
    EXPECT_EQ(replayed[0].second, R"({"job":{"state":"done"},"n":5})");
    EXPECT_EQ(replayed[1].second, R"({"job":{"state":"done"},"n":7})");
}

TEST_F(PythonClientsTest, AFastSubscriberGetsWholeBurstsAndReplays)
{
    // 1-KB messages, many times 64 KiB in a row: a client that reads as fast as it can is never
    // cut, neither by a burst nor by the replay of what it missed.
    const std::string pad(1000, 'x');
    // Each message is about 1 KB of JSON with a 1000-character pad, numbered from 0 in publishing
    // order.
    const auto publish = [&](const std::string& kind, int count) {
        for (int i = 0; i < count; ++i) {
            core->send("t", Vorn::Json::parse(R"({"kind":")" + kind + R"(","n":)" + std::to_string(i) + R"(,"pad":")" +
                                              pad + R"("})"));
        }
    };
    ChildProcess burst(argv({"subscribe", "t", R"([{"op":"=","value":"burst","param":"kind"}])", "500"}));
    ASSERT_TRUE(burst.waitForOutput("subscribed")) << burst.out();
    publish("burst", 500);
    const auto burstRun = burst.wait();
    ASSERT_EQ(burstRun.exitCode, 0) << burstRun.err;
    EXPECT_EQ(messagesOf(burstRun.out).size(), 500U);

    const std::string filter = R"([{"op":"=","value":"replay","param":"kind"}])";
    ChildProcess first(argv({"subscribe", "t", filter, "1"}));
    ASSERT_TRUE(first.waitForOutput("subscribed")) << first.out();
    publish("replay", 1);
    const auto firstRun = first.wait();
    ASSERT_EQ(firstRun.exitCode, 0) << firstRun.err;
    const auto seen = messagesOf(firstRun.out);
    ASSERT_EQ(seen.size(), 1U);
    ASSERT_TRUE(waitFor([&] { return core->metrics().connections == 0; }));
    publish("replay", 300);
    // queued at 0 means all 300 were handled while nobody was connected, so every one of them has
    // to come from the history.
    ASSERT_TRUE(waitFor([&] { return core->metrics().queued == 0; }));
    // Reconnecting after the id of the one message seen, the client must get all 300 replayed in
    // publishing order, which the loop checks by n.
    ChildProcess second(argv({"subscribe", "t", filter, "300", std::to_string(seen[0].first)}));
    const auto secondRun = second.wait();
    ASSERT_EQ(secondRun.exitCode, 0) << secondRun.err;
    const auto replayed = messagesOf(secondRun.out);
    ASSERT_EQ(replayed.size(), 300U);
    for (size_t i = 0; i < replayed.size(); ++i) {
        ASSERT_NE(replayed[i].second.find(R"("n":)" + std::to_string(i) + ","), std::string::npos) << i;
    }
    // Neither the burst nor the replay made the core drop a message.
    EXPECT_EQ(core->metrics().dropped, 0);
}

TEST_F(PythonClientsTest, AnswersACommandWithProgressAndResult)
{
    // The script is given "Py-Printer" while the command addresses "py-printer", and the command
    // still reaches it.
    ChildProcess client(argv({"command", "Py-Printer"}));
    ASSERT_TRUE(client.waitForOutput("ready")) << client.out();
    std::promise<Result> done;
    auto command = std::make_shared<Command>();
    command->clientId = "py-printer";
    command->params = R"({"job":42})";
    // The callback fulfils the promise, so it may run only once; a second set_value would throw.
    command->callback = [&done](int64_t, const Result& result) { done.set_value(result); };
    const int64_t id = core->sendCommand(command, std::nullopt);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Result result = future.get();
    EXPECT_EQ(result.value, Result::Ok);
    // The result data is the script's answer, carrying the command's params {"job":42} under
    // "released".
    EXPECT_EQ(result.data.toJson(), R"({"released":{"job":42}})");
    const auto run = client.wait();
    // The script's output names the id the core gave the command.
    EXPECT_NE(run.out.find("answered " + std::to_string(id)), std::string::npos) << run.out << run.err;
}

TEST_F(PythonClientsTest, BrowserUpgradeWithForeignOriginIsRefused)
{
    // An upgrade request whose Origin belongs to another site is turned down with HTTP 403 and is
    // never counted as a connection.
    const auto run = Vorn::Test::runChild(argv({"origin", "https://attacker.example"}));
    EXPECT_EQ(run.out, "refused 403\n") << run.err;
    EXPECT_EQ(core->metrics().connections, 0);
}

} // namespace
