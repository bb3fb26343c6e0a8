// Commands sent to broker clients: every path ends in exactly one completion with its result.
#include "../BrokerTestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Result = Vorn::Platform::Proxy::Messaging::Broker::CommandResult;
using Test::CoreFixture;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;

// The wire name that clients list to accept the default command type.
constexpr const char* release = "vorn.releaseClientSpoolingJob";

struct CommandsTest : CoreFixture {
    void SetUp() override
    {
        // The core is started after the fixture's own SetUp, so every test runs against a started
        // core.
        CoreFixture::SetUp();
        core->start();
    }

    /// A command whose completions are recorded per id.
    std::shared_ptr<Command> command(const std::string& clientId, int64_t keepAlive = 60, int64_t execution = 600)
    {
        auto made = std::make_shared<Command>();
        made->clientId = clientId;
        made->params = R"({"job":7})";
        made->keepAliveTimeout = keepAlive;
        made->executionTimeout = execution;
        // Each completion is appended under its command id, so a second completion shows up as a
        // second element. The mutex also guards the reads in results, so recording and polling
        // never touch the map at once.
        made->callback = [this](int64_t id, const Result& result) {
            std::lock_guard lock(m_mutex);
            m_results[id].push_back(result.value);
        };
        return made;
    }
    std::vector<int32_t> results(int64_t id)
    {
        std::lock_guard lock(m_mutex);
        // operator[] inserts an empty list for an id with no completion yet, so results of a
        // command that has not ended is empty rather than an error.
        return m_results[id];
    }
    bool ended(int64_t id)
    {
        // Polls results until a completion for the id appears, and returns waitFor's verdict.
        return waitFor([&] { return !results(id).empty(); });
    }
    // Opens a connection on the shared transport and says hello as clientId, listing the given
    // command names. It returns the connection id for reports.
    int64_t client(const std::string& clientId, std::vector<std::string> commands)
    {
        const int64_t connection = core->onClientConnected(transport.get());
        core->onHello(connection, "", clientId, "1", std::nullopt, commands, Vorn::Variant());
        return connection;
    }
    // Moves the fixture's clock. Every timeout below is reached by advancing it rather than by
    // real waiting.
    void advance(int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
    // The command id as the optional text that onCommandFinished and onCommandInProgress take.
    static std::optional<std::string> id(int64_t commandId) { return std::to_string(commandId); }

    std::mutex m_mutex;
    std::map<int64_t, std::vector<int32_t>> m_results;
};

TEST_F(CommandsTest, EveryPathEndsOnce)
{
    // Each row uses a client name of its own, so connections from earlier rows do not change its
    // outcome.
    struct Case {
        const char* name;
        std::function<int64_t()> run; ///< returns the command id after driving the path
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"ready client answers ok",
         [&] {
             const int64_t connection = client("ok", {release});
             const int64_t commandId = core->sendCommand(command("ok"), std::nullopt);
             core->onCommandFinished(connection, id(commandId), Result{Result::Ok, {}});
             return commandId;
         },
         Result::Ok},
        {"absent client says hello in time",
         [&] {
             // The command is sent before "later" exists and waits up to 30 s. The hello that
             // lists it makes the command go out on the new connection as the transport's latest
             // frame.
             const int64_t commandId = core->sendCommand(command("later"), std::chrono::seconds(30));
             const int64_t connection = client("later", {release});
             EXPECT_EQ(transport->commands().back().commandId, commandId);
             core->onCommandFinished(connection, id(commandId), Result{Result::Error, {}});
             return commandId;
         },
         Result::Error},
        {"absent client never comes",
         [&] {
             // A 1 s wait with no client at all: after 1.5 s it ends NotDelivered.
             const int64_t commandId = core->sendCommand(command("never"), std::chrono::seconds(1));
             advance(1500);
             return commandId;
         },
         Result::NotDelivered},
        {"connected client does not list the command",
         [&] {
             // "plain" is connected but lists no commands, so after the 1 s wait the command ends
             // NotSupported.
             client("plain", {});
             const int64_t commandId = core->sendCommand(command("plain"), std::chrono::seconds(1));
             advance(1500);
             return commandId;
         },
         Result::NotSupported},
        {"silent client times out",
         [&] {
             client("silent", {release});
             // A 1 s keep-alive with no progress report: at 1.5 s it ends Timeout.
             const int64_t commandId = core->sendCommand(command("silent", 1, 600), std::nullopt);
             advance(1500);
             return commandId;
         },
         Result::Timeout},
        {"progress keeps a command alive until its execution time",
         [&] {
             const int64_t connection = client("busy", {release});
             // Reports at 1.5, 3.0 and 4.5 s each fall within the 2 s keep-alive. The extra second
             // reaches 5.5 s, past the 5 s execution time.
             const int64_t commandId = core->sendCommand(command("busy", 2, 5), std::nullopt);
             for (int step = 0; step < 3; ++step) {
                 advance(1500);
                 core->onCommandInProgress(connection, id(commandId));
             }
             // 4.5 s in, reported 0 s ago: still running.
             EXPECT_TRUE(results(commandId).empty());
             advance(1000);
             return commandId;
         },
         Result::Timeout},
        {"connection closes with the command in flight",
         [&] {
             const int64_t connection = client("lost", {release});
             const int64_t commandId = core->sendCommand(command("lost"), std::nullopt);
             core->onClientDisconnected(connection);
             // A late result on another connection is ignored.
             const int64_t other = client("lost", {release});
             core->onCommandFinished(other, id(commandId), Result{Result::Ok, {}});
             return commandId;
         },
         Result::ConnectionLost},
        {"client reconnects before its old connection closes",
         [&] {
             const int64_t old = client("moving", {release});
             const int64_t commandId = core->sendCommand(command("moving"), std::nullopt);
             // The client says hello again on a fresh connection before the old one closes.
             // Closing the old one does not end the command, and its result arrives on the fresh
             // connection.
             const int64_t fresh = client("moving", {release});
             core->onClientDisconnected(old);
             core->onCommandFinished(fresh, id(commandId), Result{Result::UnrecoverableError, {}});
             return commandId;
         },
         Result::UnrecoverableError},
        {"hand-over fails while the client says hello",
         [&] {
             const int64_t commandId = core->sendCommand(command("flaky"), std::chrono::seconds(30));
             // Hand-over fails only during the hello, so the command ends NotDelivered instead of
             // waiting on.
             transport->failCommands = true;
             client("flaky", {release});
             transport->failCommands = false;
             return commandId;
         },
         Result::NotDelivered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t commandId = c.run();
        // ASSERT stops at a row whose command never ends, before the later checks run on an empty
        // result.
        ASSERT_TRUE(ended(commandId));
        // Later upkeeps and reports must not end it again.
        advance(700000);
        core->onCommandFinished(1, id(commandId), Result{Result::Ok, {}});
        // The marker waits 1 s for a client that never comes, so its ending after 1.5 s shows that
        // expiry has run after the stray report. A repeated completion of the row's command would
        // be recorded by then.
        const int64_t marker = core->sendCommand(command("marker-" + std::string(c.name)), std::chrono::seconds(1));
        advance(1500);
        ASSERT_TRUE(ended(marker));
        // Exactly one completion, with the row's result.
        EXPECT_EQ(results(commandId), std::vector<int32_t>{c.result});
    }
}

TEST_F(CommandsTest, RefusesWithoutWaitingTime)
{
    // Without a waiting time, sendCommand throws at once. It does so for an unknown client, for a
    // client not listing the command and for a type with no wire name.
    client("plain", {});
    EXPECT_EQ(messageOf([&] { core->sendCommand(command("nobody"), std::nullopt); }),
              "Can not send command. | error=Unknown client 'nobody'");
    EXPECT_EQ(
        messageOf([&] { core->sendCommand(command("plain"), std::nullopt); }),
        "Can not send command. | error=Command 'vorn.releaseClientSpoolingJob' is not supported by client 'plain'");
    auto unknownType = command("plain");
    unknownType->type = static_cast<Vorn::Platform::Proxy::Messaging::Broker::CommandType>(9);
    EXPECT_EQ(messageOf([&] { core->sendCommand(unknownType, std::nullopt); }),
              "Can not convert command type to string. Unknown type.");
}

TEST_F(CommandsTest, CommandFrameCarriesTheCommand)
{
    const int64_t connection = client("c", {release});
    const int64_t commandId = core->sendCommand(command("c"), std::nullopt);
    // The client is new in this test, so its one command is the only frame sent.
    const auto sent = transport->commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].connectionId, connection);
    EXPECT_EQ(sent[0].commandId, commandId);
    // The params text is embedded as a JSON object, not as a quoted string, followed by both
    // timeouts in seconds.
    EXPECT_EQ(sent[0].json, R"({"type":"vorn.releaseClientSpoolingJob","clientId":"c","params":{"job":7},)"
                            R"("keepAliveTimeout":60,"executionTimeout":600})");
}

TEST_F(CommandsTest, PlatformStopEndsEveryCommandAndRefusesNewOnes)
{
    client("c", {release});
    // One command is in flight, one waits for an absent client, and a third has a callback that
    // throws.
    const int64_t inFlight = core->sendCommand(command("c"), std::nullopt);
    const int64_t waiting = core->sendCommand(command("absent"), std::chrono::seconds(60));
    auto throwing = command("c");
    throwing->callback = [](int64_t, const Result&) { throw Vorn::GenericException("callback broke"); };
    core->sendCommand(throwing, std::nullopt);
    // Stopping ends both the in-flight and the waiting command with Stop. The throwing callback is
    // logged and does not keep the others from completing.
    events->raise(Vorn::Platform::Proxy::Events::PlatformStateChanged(
        Vorn::Platform::Proxy::Events::PlatformStateChanged::Stopping));
    // The completions have run when the raise returns.
    EXPECT_EQ(results(inFlight), std::vector<int32_t>{Result::Stop});
    EXPECT_EQ(results(waiting), std::vector<int32_t>{Result::Stop});
    const std::string logged = log->getAndClear();
    EXPECT_NE(logged.find("An error occurred while performing command callback. | error=callback broke"),
              std::string::npos)
        << logged;
    // Once the platform is stopping, new commands are refused with InvalidOperationException.
    EXPECT_THROW(core->sendCommand(command("c"), std::nullopt), Vorn::InvalidOperationException);
}

} // namespace
