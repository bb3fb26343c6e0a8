// The SDK's messaging pieces: a service that is a message source, the commands and results as
// they travel, and the "Messages" proxy.
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/ClientInfo.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Command.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/CommandResult.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/IMessagesSource.h>
#include <Vorn/Platform/Proxy/Messaging/Broker/Proxy.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceProxy.h>

#include <thread>

namespace {

using namespace Vorn::Platform::Proxy::Messaging::Broker;

// A service that is also a messages source. It registers itself with init(this) so that its
// getTopics and authorize are reachable through call().
class Source : public Vorn::Platform::Service, public IMessagesSource {
public:
    Source() { init(this); }
    std::string getTopics() override { return R"([{"name":"a","throttling":250}])"; }
    std::string authorize(const Vorn::Variant& params) override
    {
        // Only the token "ok" is admitted, and any other token text gives "false". The answer is a
        // text, which call() turns into a boolean.
        return static_cast<std::string>(params["authenticationToken"]) == "ok" ? "true" : "false";
    }
};

// Records the last call as "service.operation params" instead of sending it, and answers with an
// empty Variant. last is mutable because call() is const.
class Caller : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string& service, const std::string& operation,
                       const std::string& params) const override
    {
        last = service + "." + operation + " " + params;
        return Vorn::Variant();
    }
    mutable std::string last;
};

TEST(MessagingBrokerProxyTest, SourceOffersItsTwoOperations)
{
    Source source;
    EXPECT_EQ(source.interfaces().toJson(), R"(["MessagesSource"])");
    // call() wraps the operation's answer as data, next to a result of 0.
    EXPECT_EQ(source.call("getTopics", "{}").string(), R"({"result":0,"data":[{"name":"a","throttling":250}]})");
    const Vorn::Variant admitted =
        Vorn::Json::parse(source.call("authorize", R"({"topic":"a","filter":[],"authenticationToken":"ok"})").string());
    // authorize returned the text "true", yet the data arrives as a JSON boolean.
    EXPECT_TRUE(admitted["data"].type() == Vorn::Variant::Type::Bool);
    EXPECT_TRUE(static_cast<bool>(admitted["data"]));
    // Params that are not JSON make the call throw rather than reach authorize.
    EXPECT_ANY_THROW(source.call("authorize", "not json"));
}

TEST(MessagingBrokerProxyTest, CommandsAndResultsAsTheyTravel)
{
    Command command;
    command.clientId = "c1";
    command.params = R"({"job":1})";
    // keepAliveTimeout 60 and executionTimeout 600 are written even though the test never set
    // them, and params is embedded as JSON rather than as a quoted string.
    EXPECT_EQ(command.toJson(), R"({"type":"vorn.releaseClientSpoolingJob","clientId":"c1","params":{"job":1},)"
                                R"("keepAliveTimeout":60,"executionTimeout":600})");
    EXPECT_EQ(commandTypeFromString("vorn.releaseClientSpoolingJob"), CommandType::ReleaseClientSpoolingJob);
    // The type names are matched case-sensitively: a changed prefix is unknown.
    EXPECT_EQ(Vorn::Test::messageOf([] { commandTypeFromString("VORN.releaseClientSpoolingJob"); }),
              "Can not convert command type string to type. Unknown type.");

    const std::vector<std::string> names = {"ok",   "error",        "unrecoverableError", "timeout", "connectionLost",
                                            "stop", "notDelivered", "notSupported"};
    // Values 0 to 7 map, in order, to the names above; 8 is past the end and throws.
    for (int32_t value = 0; value < 8; ++value) {
        EXPECT_EQ(CommandResult::valueToString(value), names[static_cast<size_t>(value)]);
    }
    EXPECT_EQ(Vorn::Test::messageOf([] { CommandResult::valueToString(8); }),
              "Can not convert command result value to string. Unknown value.");
    EXPECT_EQ((CommandResult{CommandResult::Timeout, {}}).toJson(), R"({"value":"timeout","data":null})");
    EXPECT_EQ(
        (ClientInfo{"id", "1.0", std::nullopt, {"x"}, Vorn::Variant()}).toJson(),
        R"({"clientId":"id","clientVersion":"1.0","clientName":null,"supportedCommands":["x"],"additionalInfo":null})");
}

using BrokerProxy = Vorn::Platform::Proxy::Messaging::Broker::Proxy;

// Makes the protected addPending callable from the test and keeps the base constructors.
class WaitingProxy : public BrokerProxy {
public:
    using BrokerProxy::addPending;
    using BrokerProxy::BrokerProxy;
};

TEST(MessagingBrokerProxyTest, PublishesAndBreaksPendingRepliesWhenDestroyed)
{
    Caller caller;
    auto proxy = std::make_unique<WaitingProxy>(caller, std::make_shared<Vorn::Platform::CallbacksService>("t"));
    EXPECT_EQ(proxy->reference(), "Messages");
    // The proxy forwards send to the caller as Messages.send, with the topic and params packed
    // into one object.
    proxy->send("news", Vorn::Json::parse(R"({"n":1})"));
    EXPECT_EQ(caller.last, R"(Messages.send {"topic":"news","params":{"n":1}})");

    // Destroying the proxy breaks the promise behind this future, so a thread waiting on it gets
    // std::future_error instead of blocking forever.
    std::future<Vorn::Variant> reply = proxy->addPending(1);
    std::thread waiter([&] { EXPECT_THROW(reply.get(), std::future_error); });
    proxy.reset();
    waiter.join();
}

TEST(MessagingBrokerProxyTest, IsAServiceProxyOfMessages)
{
    Caller caller;
    std::shared_ptr<Vorn::Platform::ServiceProxy> base =
        std::make_shared<Vorn::Platform::Proxy::Messaging::Broker::Proxy>(
            caller, std::make_shared<Vorn::Platform::CallbacksService>("t"));
    EXPECT_EQ(base->reference(), "Messages");
    // Called through the ServiceProxy base, the operation still reaches the caller under the
    // reference "Messages".
    base->call("send", R"({"topic":"t","params":null})");
    EXPECT_EQ(caller.last, R"(Messages.send {"topic":"t","params":null})");
}

} // namespace
