// The "Messages" service over a core with short periods: start with and without sources, its
// three operations, command callbacks through the bus, and the refusal before start and after stop.
#include "../BrokerTestSupport.h"
#include "support/RecordingCaller.h"
#include "support/ServiceOutcome.h"
#include "WsClient.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Messaging/Broker/Exceptions.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;
using Vorn::Test::withMember;

/// The bus as the service sees it: "Src" is a message source, every call is recorded.
struct Bus : Vorn::Platform::Test::RecordingPlugin {
    Bus() : RecordingPlugin(false)
    {
        // Answers for the source: getTopics offers the single topic "news" with throttling 0,
        // authorize grants every request, and any other operation gets an empty Variant; so "news"
        // is the only topic send accepts, and the subscription in the first test is allowed.
        caller.answer([](const std::string& operation, const Vorn::Variant&) {
            if (operation == "getTopics") {
                return Vorn::Json::parse(R"([{"name":"news","throttling":0}])");
            }
            return operation == "authorize" ? Vorn::Variant(true) : Vorn::Variant();
        });
    }
    // Each recorded call reads "<source>.<operation> <params as JSON>", which is how the authorize
    // and callback checks in the first test compare them.
    std::vector<std::string> calls() const { return caller.calls(); }
};

/// Records what is announced and hands out a fixed port; fails every announcement when asked to.
class RecordingRegistry : public Vorn::ServiceDiscovery::IServiceRegistry {
public:
    // When failing, it throws before recording, so a refused announcement leaves announced empty;
    // otherwise it keeps the service's JSON and returns the fixed port, which the service is
    // expected to listen on.
    int32_t registerService(const Vorn::ServiceDiscovery::Service& service) override
    {
        if (failing) {
            throw Vorn::GenericException("registry is down");
        }
        announced.push_back(service.toJson());
        return port;
    }
    // Records every reference withdrawn: the tests expect "platform.messages" once after a
    // successful start and stop, and nothing when registration failed.
    void unregisterService(const std::string& reference) override { removed.push_back(reference); }
    std::string listServices() override { return {}; }

    // A port that is free when the fixture is built, so the broker can really bind the port it is
    // handed and a client can connect to it.
    int32_t port = Vorn::Test::freeTcpPort();
    // Set before startService to make registerService throw.
    bool failing = false;
    std::vector<std::string> announced;
    std::vector<std::string> removed;
};

struct MessagesServiceTest : Test::CoreFixture {
    Bus bus;
    // What the lookup answers for "MessagesSource"; a test clears it before startService to run
    // with no sources.
    std::vector<std::string> sources = {"Src"};
    std::shared_ptr<Service::Service> service;

    void SetUp() override
    {
        CoreFixture::SetUp();
        BrokerConfig config;
        config.sendPingsAutomatically = false;
        // The lookup captures this and copies sources when it is called, so a change to sources
        // made before startService is what the start sees; any other name gets no providers.
        service = std::make_shared<Service::Service>(core, log, engine, config, [this](const std::string& name) {
            return name == "MessagesSource" ? sources : std::vector<std::string>{};
        });
        // Attaches the bus before any start; its service locator is where tests add a registry,
        // and it records the calls the service makes to Src and to callback services.
        service->_onAddedToPlugin(bus);
    }
    void TearDown() override
    {
        // Runs even when the test has already stopped the service, so a second stopService, or one
        // after a failed start, must be harmless.
        service->stopService();
        CoreFixture::TearDown();
    }
};

TEST_F(MessagesServiceTest, OperationsOfARunningBroker)
{
    // Before startService every operation is refused with NotStartedException rather than with an
    // operation error.
    EXPECT_THROW(service->call("send", R"({"topic":"news"})"), Vorn::Platform::NotStartedException);
    service->startService();
    ASSERT_TRUE(service->brokerStarted());
    // With no registry in the locator the broker still gets a port, and the start log reports it
    // together with the one source.
    EXPECT_NE(service->port(), 0);
    EXPECT_NE(
        log->getAndClear().find("Starting messaging broker | port=" + std::to_string(service->port()) + " | sources=1"),
        std::string::npos);

    // A topic alone publishes an empty object.
    const int64_t connection = core->onClientConnected(transport.get());
    // Subscribing with token "token" and an empty filter makes the service ask Src.authorize,
    // which the bus answers with true.
    core->onSubscribe(connection, "token", "news", Vorn::Json::parse("[]"), 0);
    // Only the topic is given; the core delivers off this thread, so the test waits until the
    // message is counted as sent.
    service->call("send", R"({"topic":"news"})");
    ASSERT_TRUE(waitFor([&] { return core->metrics().sent == 1; }));
    // The counters appear under "/Platform/Messages": one connection, one subscription, nothing
    // queued, the single message sent and kept in history, none dropped.
    EXPECT_EQ(service->call("getMetrics", "null").string(),
              R"({"result":0,"data":{"/Platform/Messages":{"connections":1,"subscriptions":1,"queued":0,"sent":1,)"
              R"("history":1,"dropped":0}}})");
    // The authorize request is still the last bus call, so publishing made no call to the source;
    // it carries the topic, the filter and the token as given.
    EXPECT_EQ(bus.calls().back(), R"(Src.authorize {"topic":"news","filter":[],"authenticationToken":"token"})");
    // A topic no source offers is the caller's mistake.
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("send", R"({"topic":"nope"})"); }),
              "invalidOperation: Unknown topic 'nope'");

    // The same callback goes with every command; its params {"x":1} come back unchanged when the
    // callback is called.
    const std::string callback = R"("callback":{"service":"Cb","operation":"done","params":{"x":1}})";
    // The command type is matched case-sensitively: the upper-case spelling is an unknown type,
    // refused before any client is looked for.
    EXPECT_EQ(messageOf([&] {
                  service->call("sendCommand",
                                "{" + callback +
                                    R"(,"command":{"type":"VORN.releaseClientSpoolingJob",)"
                                    R"("clientId":"a","params":null,"keepAliveTimeout":1,"executionTimeout":1}})");
              }),
              "Can not convert command type string to type. Unknown type.");
    // A valid command whose client is not connected; the error names the client 'absent', so the
    // id written "ABSENT" is lowercased before the lookup.
    const std::string command =
        R"("command":{"type":"vorn.releaseClientSpoolingJob","clientId":"ABSENT","params":{"p":2},)"
        R"("keepAliveTimeout":60,"executionTimeout":600})";
    EXPECT_EQ(messageOf([&] { service->call("sendCommand", "{" + callback + "," + command + "}"); }),
              "Can not send command. | error=Unknown client 'absent'");
    // The limits are integers: a number written with a fraction is refused naming its limit, even
    // one whose fraction is 0, and never taken as the integer it rounds to.
    struct Limits {
        // Text spliced in after "params":null, closing both the command and the outer object.
        const char* members; ///< the command's limits, and what follows the command
        // The parameter name that the refusal must start with.
        const char* refused;
    };
    // Each case writes one limit with a fraction or an exponent, 60.0, 6e2, 5.0, 316224000.0 (the
    // top of the range) and 6e1 for clientAvailableTimeout, while every other member stays valid.
    for (const Limits& limits :
         {Limits{R"("keepAliveTimeout":60.0,"executionTimeout":600}})", "command.keepAliveTimeout"},
          Limits{R"("keepAliveTimeout":60,"executionTimeout":6e2}})", "command.executionTimeout"},
          Limits{R"("keepAliveTimeout":5.0,"executionTimeout":600}})", "command.keepAliveTimeout"},
          Limits{R"("keepAliveTimeout":0,"executionTimeout":316224000.0}})", "command.executionTimeout"},
          Limits{R"("keepAliveTimeout":60,"executionTimeout":600},"clientAvailableTimeout":6e1})",
                 "clientAvailableTimeout"}}) {
        SCOPED_TRACE(limits.members);
        // rfind at position 0 only checks that the message starts with this text; the upper bound
        // and the got part are left out because they differ between the command limits and
        // clientAvailableTimeout.
        EXPECT_EQ(messageOf([&] {
                      service->call("sendCommand",
                                    "{" + callback +
                                        R"(,"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"absent",)"
                                        R"("params":null,)" +
                                        limits.members);
                  })
                      .rfind(std::string("Invalid parameter | parameter=") + limits.refused +
                                 " | expected=a whole number of seconds from 0 to ",
                             0),
                  0u);
    }

    // Waiting one second for a client that never comes: the callback hears "notDelivered" by name.
    const Vorn::Variant reply = Vorn::Json::parse(
        service->call("sendCommand", "{" + callback + "," + command + R"(,"clientAvailableTimeout":1})").string());
    // With clientAvailableTimeout set, an unknown client no longer fails the call: the command is
    // accepted and its id comes back in data.commandId.
    const int64_t commandId = static_cast<int64_t>(reply["data"]["commandId"]);
    // The test clock moves on 2000 ms, past the one-second wait, with no client ever connecting.
    clock->advance(std::chrono::milliseconds(2000));
    // The callback call carries the command id, the result value "notDelivered" with null data,
    // and the callback's own params.
    const std::string expected = "Cb.done {\"commandId\":" + std::to_string(commandId) +
                                 R"(,"commandResult":{"value":"notDelivered","data":null},"params":{"x":1}})";
    // The callback reaches the bus asynchronously and need not be the last call, so the whole
    // record is searched until it appears.
    EXPECT_TRUE(waitFor([&] {
        const auto calls = bus.calls();
        return std::find(calls.begin(), calls.end(), expected) != calls.end();
    }));

    service->stopService();
    // After stopService the service refuses again, just as it did before start.
    EXPECT_THROW(service->call("getMetrics", "null"), Vorn::Platform::NotStartedException);
}

TEST_F(MessagesServiceTest, RefusesParametersOfAnotherKindNamingThem)
{
    service->startService();
    ASSERT_TRUE(service->brokerStarted());
    // A command to a client that is not there: right in every member, it gets as far as looking for it.
    const std::string command =
        R"({"callback":{"service":"Cb","operation":"done","params":null},)"
        R"("command":{"type":"vorn.releaseClientSpoolingJob","clientId":"absent","params":null,)"
        R"("keepAliveTimeout":60,"executionTimeout":600}})";
    // A command that is valid in every member ends here, at the client lookup; cases expecting
    // this show that a value was accepted.
    const std::string absent = "invalidOperation: Can not send command. | error=Unknown client 'absent'";
    const std::string invalid = "invalidOperation: Invalid parameter | parameter=";
    const std::string text = " | expected=a text, a number, true or false | got=";
    // 316224000 is the largest number of seconds a command limit may take.
    const std::string seconds = " | expected=a whole number of seconds from 0 to 316224000 | got=";
    struct Case {
        const char* operation;
        std::string params;
        std::string outcome;
    };
    // Each case alters one member of the valid command through withMember, where an empty value
    // removes it as the Missing parameter outcomes show; numbers are echoed as the parser prints
    // them, so 1e300 comes back as 1e+300.
    const Case cases[] = {
        {"send", "{}",
         "invalidOperation: Missing parameter | parameter=topic | expected=a text, a number, true or false"},
        {"send", R"({"topic":{}})", invalid + "topic" + text + "an object"},
        {"send", "[]", "invalidOperation: Invalid parameters | expected=an object | got=an array"},
        {"send", "{\"topic\":\"news\",\"params\":{\"t\":\"\xff\"}}",
         invalid + "params | expected=a JSON value | got=an object | error=a text is no UTF-8"},
        {"sendCommand", withMember(command, "callback", ""),
         "invalidOperation: Missing parameter | parameter=callback | expected=an object"},
        {"sendCommand", withMember(command, "callback", "[]"),
         invalid + "callback | expected=an object | got=an array"},
        {"sendCommand", withMember(command, "callback.service", "{}"),
         invalid + "callback.service" + text + "an object"},
        {"sendCommand", withMember(command, "callback.operation", ""),
         "invalidOperation: Missing parameter | parameter=callback.operation | expected=a text, a number, true or "
         "false"},
        {"sendCommand", withMember(command, "callback.params", ""),
         "invalidOperation: Missing parameter | parameter=callback.params | expected=a JSON value"},
        {"sendCommand", withMember(command, "command", "null"), invalid + "command | expected=an object | got=null"},
        {"sendCommand", withMember(command, "command.type", "[]"), invalid + "command.type" + text + "an array"},
        {"sendCommand", withMember(command, "command.clientId", ""),
         "invalidOperation: Missing parameter | parameter=command.clientId | expected=a text, a number, true or false"},
        {"sendCommand", withMember(command, "command.params", ""),
         "invalidOperation: Missing parameter | parameter=command.params | expected=a JSON value"},
        // A limit the broker's clock cannot add is refused, never a command that ends at once; nor
        // is a fraction rounded.
        {"sendCommand", withMember(command, "command.keepAliveTimeout", "9223372036854775807"),
         invalid + "command.keepAliveTimeout" + seconds + "9223372036854775807"},
        {"sendCommand", withMember(command, "command.keepAliveTimeout", "1.5"),
         invalid + "command.keepAliveTimeout" + seconds + "1.5"},
        {"sendCommand", withMember(command, "command.keepAliveTimeout", R"("10")"),
         invalid + "command.keepAliveTimeout" + seconds + "\"10\""},
        {"sendCommand", withMember(command, "command.executionTimeout", "-1"),
         invalid + "command.executionTimeout" + seconds + "-1"},
        {"sendCommand", withMember(command, "command.executionTimeout", "-0.5"),
         invalid + "command.executionTimeout" + seconds + "-0.5"},
        {"sendCommand", withMember(command, "command.executionTimeout", "1e300"),
         invalid + "command.executionTimeout" + seconds + "1e+300"},
        {"sendCommand", withMember(command, "command.executionTimeout", ""),
         "invalidOperation: Missing parameter | parameter=command.executionTimeout | expected=a whole number of "
         "seconds from 0 to 316224000"},
        // A command waits for its client a day at most: one left behind comes back within it.
        {"sendCommand", withMember(command, "clientAvailableTimeout", "86401"),
         invalid + "clientAvailableTimeout | expected=a whole number of seconds from 0 to 86400 | got=86401"},
        {"sendCommand", withMember(command, "clientAvailableTimeout", "0.5"),
         invalid + "clientAvailableTimeout | expected=a whole number of seconds from 0 to 86400 | got=0.5"},
        {"sendCommand", withMember(command, "command.type", R"("other")"),
         "invalidOperation: Can not convert command type string to type. Unknown type."},
        // Taken: no clientAvailableTimeout (null), params of any kind, a number as a text.
        {"sendCommand", withMember(command, "clientAvailableTimeout", "null"), absent},
        {"sendCommand", withMember(withMember(command, "callback.params", "[1]"), "command.params", R"("p")"), absent},
        {"sendCommand", withMember(command, "command.clientId", "7"),
         "invalidOperation: Can not send command. | "
         "error=Unknown client '7'"},
        {"send", R"({"topic":"news","params":null})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        // outcomeOf yields "ok" when the call returns, and the error kind followed by the message
        // when it is refused.
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call(c.operation, c.params); }), c.outcome);
    }
}

TEST_F(MessagesServiceTest, AnnouncesItsEndpointAndListensOnThePortItIsGiven)
{
    auto registry = std::make_shared<RecordingRegistry>();
    // The registry goes into the bus's locator before startService, which is when the service
    // announces itself.
    bus.serviceLocator().add<Vorn::ServiceDiscovery::IServiceRegistry>(registry);
    service->startService();
    ASSERT_TRUE(service->brokerStarted());
    // The broker listens on the port the registry returns rather than on one of its own.
    EXPECT_EQ(service->port(), registry->port);
    // The announcement list must hold exactly this one service, compared as JSON.
    Vorn::ServiceDiscovery::Service expected;
    expected.name = "VORN Platform Messaging Broker";
    expected.reference = "platform.messages";
    expected.description = "Events via WebSocket";
    expected.isPublic = false;
    expected.scheme = "ws";
    expected.url = "/platform/messages";
    EXPECT_EQ(registry->announced, std::vector<std::string>{expected.toJson()});
    // The transport opens its port on its own loop: a client gets in once it listens.
    EXPECT_TRUE(waitFor([&] {
        try {
            // Constructing a client connects at once and throws until the transport listens, so
            // waitFor keeps retrying.
            VornPlatform::Messaging::Broker::Test::WsClient client("127.0.0.1", registry->port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    // Nothing is withdrawn while the broker runs; stopService withdraws the reference it
    // announced.
    EXPECT_TRUE(registry->removed.empty());
    service->stopService();
    EXPECT_EQ(registry->removed, std::vector<std::string>{"platform.messages"});
}

TEST_F(MessagesServiceTest, AnEndpointThatCannotBeAnnouncedLeavesTheBrokerDown)
{
    auto registry = std::make_shared<RecordingRegistry>();
    registry->failing = true;
    bus.serviceLocator().add<Vorn::ServiceDiscovery::IServiceRegistry>(registry);
    service->startService();
    // A throwing registry keeps the broker down, although startService itself returns normally and
    // logs the registry's message.
    EXPECT_FALSE(service->brokerStarted());
    EXPECT_NE(log->getAndClear().find("Failed to register Messaging broker in service discovery. Messaging broker "
                                      "won't be started. | error=registry is down"),
              std::string::npos);
    service->stopService();
    // Nothing was announced, so stopping withdraws nothing.
    EXPECT_TRUE(registry->removed.empty());
}

TEST_F(MessagesServiceTest, WithoutSourcesTheBrokerStaysDown)
{
    // With the list empty, the source lookup finds no provider at start.
    sources.clear();
    service->startService();
    EXPECT_FALSE(service->brokerStarted());
    EXPECT_NE(log->getAndClear().find("No MessagesSource service found. Messages will be disabled."),
              std::string::npos);
    // The service itself started but its broker did not, so an operation is refused as
    // invalidOperation with the reason, not with NotStartedException.
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("send", R"({"topic":"t"})"); }),
              "invalidOperation: Messaging broker is not running; no plug-in declares a message source, or its "
              "endpoint could not be opened");
}

} // namespace
