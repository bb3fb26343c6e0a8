// Raises of the names the host raises itself, through the RPC API and through a plug-in's events
// proxy, in the host program at its shipped settings: a payload of the event's form reaches the
// host's and the plug-ins' typed handlers as that event; any other is refused naming the event and
// the form it needs, and the host, its broker included, answers the next call.
#include "../Plugins/PluginsTestSupport.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <string>
#include <vector>

namespace {

const std::string dataStoreChanged = "DataStore.change";
const std::string stateChanged = "platform.stateChanged";
const std::string queueEmpty = "tasks.queueEmpty.platform/services";
const std::string runStateChanged = "Vorn::Tasks::EventTaskRunStateChanged";

/// A command to a client the broker does not know: answered "Unknown client" while the broker takes
/// commands, "Invalid operation" once something told it the platform stops.
const std::string sendCommand =
    R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"c1","params":{},)"
    R"("keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":"Good","operation":"echo","params":null}})";
const std::string brokerTakesCommands = "Can not send command. | error=Unknown client 'c1'";

/// One request line on a connection of its own, then a second: the replies, empty where none came.
std::pair<std::string, std::string> callThenCall(int port, const std::string& first, const std::string& second)
{
    Vorn::Test::LineClient client(port);
    if (client.readLine().value_or("").find("\"version\"") == std::string::npos)
        return {};
    client.send(first + "\n");
    const std::string firstReply = client.readLine().value_or("");
    client.send(second + "\n");
    return {firstReply, client.readLine().value_or("")};
}

std::string raiseLine(const std::string& service, const std::string& operation, const std::string& name,
                      const std::string& payload)
{
    return service + " " + operation + R"( {"eventName":")" + name + R"(","event":)" + payload + "}";
}

/// What a refusal of a payload under `name` says, up to where it came.
std::string refusal(const std::string& name, const std::string& form)
{
    return "Event payload has not the form of the event | event=" + name + " | form=" + form + " | at=";
}

TEST(PlatformEventsHostTest, RaisesOfTheHostsEventsCarryTheirFormOrAreRefused)
{
    const int brokerPort = Vorn::Test::freeTcpPort();
    // plugin_messages makes the broker run; plugin_state attaches typed handlers of both platform
    // events through its events proxy and notes what they get.
    const VornPlatform::Plugins::Test::PluginHost host({"plugin_good", "plugin_messages", "plugin_state"},
                                                       "[messages]\nport=" + std::to_string(brokerPort) + "\n");
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform, host.dataPath())) << platform->out();
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return callThenCall(host.rpcPort, sendCommand, sendCommand).second.find(brokerTakesCommands) !=
               std::string::npos;
    })) << platform->out();

    const std::string keysForm = R"({"affectedKeys":[text, ...]})";
    const std::string hostsOwn =
        "Only the host raises this event: it tells of the host's own boot and stop | event=" + stateChanged;
    struct Case {
        std::string name;
        std::string payload;
        std::string refused; // the start of the error message; empty when the raise is taken
    };
    std::vector<Case> cases;
    // Every JSON kind under every name, then each name's own form and near misses of it.
    for (const std::string payload : {"{}", "null", "true", "7", R"("x")", R"(["x"])"}) {
        cases.push_back({dataStoreChanged, payload, refusal(dataStoreChanged, keysForm)});
        cases.push_back({stateChanged, payload, hostsOwn});
        cases.push_back({queueEmpty, payload, payload == "{}" ? "" : refusal(queueEmpty, "{}")});
        cases.push_back({runStateChanged, payload,
                         "Only the task engine raises this event: it carries a run of one of the engine's queues, "
                         "which no payload can name | event=" +
                             runStateChanged});
    }
    for (const std::string payload : {R"({"affectedKeys":"x"})", R"({"affectedKeys":[1]})",
                                      R"({"affectedKeys":["x",null]})", R"({"affectedKeys":{}})"}) {
        cases.push_back({dataStoreChanged, payload, refusal(dataStoreChanged, keysForm)});
    }
    // The host's boot and stop are the host's to say, in whatever form.
    for (const std::string payload : {R"({"state":0})", R"({"state":1})", R"({"state":true})", R"({"state":2})"})
        cases.push_back({stateChanged, payload, hostsOwn});
    cases.push_back({queueEmpty, R"({"a":1})", refusal(queueEmpty, "{}")});
    cases.push_back({dataStoreChanged, R"({"affectedKeys":["x","x"]})", ""});
    cases.push_back({dataStoreChanged, R"({"affectedKeys":null})", ""});
    // A name of nobody's: its payload goes as it came, whatever it is.
    cases.push_back({"my.event", "true", ""});

    for (const bool viaPlugin : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((viaPlugin ? "through the plug-in's events proxy: " : "over RPC: ") + c.name + " " +
                         c.payload);
            // The plug-in's proxy raises what its caller gives it; its refusals come back through it.
            const std::string line = viaPlugin ? raiseLine("Good", "raise", c.name, c.payload)
                                               : raiseLine("PlatformEvents", "raiseEvent", c.name, c.payload);
            const auto [reply, next] = callThenCall(host.rpcPort, line, sendCommand);
            ASSERT_FALSE(reply.empty()) << "no reply: the host is gone?\n" << platform->out();
            const Vorn::Variant envelope = Vorn::Json::parse(reply);
            if (c.refused.empty()) {
                EXPECT_EQ(reply, R"({"result":0})");
            } else {
                EXPECT_EQ(static_cast<int>(envelope["result"]), 1359) << reply;
                EXPECT_EQ(static_cast<std::string>(envelope["errRef"]), "invalidOperation") << reply;
                const std::string message = static_cast<std::string>(envelope["errMsg"]);
                EXPECT_EQ(message.rfind(c.refused, 0), 0u) << reply;
                for (const char* cxx : {"Variant", "operator", "std::", "Proxy::"})
                    EXPECT_EQ(message.find(cxx), std::string::npos) << reply;
            }
            EXPECT_NE(next.find(brokerTakesCommands), std::string::npos) << next;
        }
    }
    EXPECT_EQ(
        callThenCall(host.rpcPort, R"(DataStore getKey {"key":"services.Platform.version"})", "Good echo {}").second,
        R"({"result":0,"data":{}})");

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.out << result.err;
    // The plug-in's typed handlers got the events of the right form as their types, the host's own
    // boot and stop among them.
    const std::string seen = Vorn::Test::readFile(host.markers() / "plugin_state.events");
    for (const char* line : {"\nchange x\n", "\nchange\n", "\nstate started\n", "\nstate stopping\n"})
        EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
    // Nothing reached a handler as an event of another type.
    const std::string written = Vorn::Test::readFile(host.markers() / "plugin_state.log");
    for (const std::string& text : {result.out, log, written}) {
        EXPECT_EQ(text.find("Invalid event type"), std::string::npos);
        EXPECT_EQ(text.find("Event handler threw an exception"), std::string::npos);
    }
}

} // namespace
