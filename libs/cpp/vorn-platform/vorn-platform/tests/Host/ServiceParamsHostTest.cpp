// The host's own services over the RPC API of the real host at its shipped settings: a parameter of
// another type, out of range or missing is refused as the caller's mistake naming it, never taken
// narrowed and never answered with the library's C++ text; right calls still succeed.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>

namespace {

class ServiceParamsHostTest : public VornPlatform::Test::HostFixture {};

TEST_F(ServiceParamsHostTest, MistakesInParametersAreRefusedNamingThem)
{
    auto& host = boot();
    ASSERT_TRUE(host.booted());
    const auto call = [&](const std::string& request) { return host.call(request); };
    const std::string record = R"("data":"","dataType":0,"filename":"f","line":1,"subsystem":0,"context":"c")";
    const std::string callback = R"("callback":{"service":"MessagingClient","operation":"testCallback"})";
    // A task due once a day at `runAt`, far off: it only has to be added.
    const auto task = [](const std::string& runAt) {
        return R"(TaskQueue addTask {"queue":"daily","name":"daily","finishedOperation":null,)"
               R"("runOperation":{"service":"MemCache","operation":"clear","params":{}},)"
               R"("options":{"executionPlan":{"delay":86400000,"runAt":)" +
               runAt + "}}}";
    };
    struct Case {
        std::string request;
        std::string errMsg; // its beginning; empty: the call succeeds
    };
    const Case cases[] = {
        // Numbers that were narrowed and taken: 2^32 + 1 as level 1, 2^32 + 2001 as subsystem 2001.
        {R"(PlatformLog log {"level":4294967297,"message":"NARROWED-LEVEL",)" + record + "}",
         "Invalid parameter | parameter=level | expected=an integer from 0 to 6 | got=4294967297"},
        {R"(PlatformLog addSubsystem {"id":4294969297,"name":"Billing"})",
         "Invalid parameter | parameter=id | expected=an integer from -2147483648 to 2147483647 | got=4294969297"},
        {R"(MemCache setKey {"key":"k","value":{}})",
         "Invalid parameter | parameter=value | expected=a text, a number, true or false | got=an object"},
        // Calls that answered internalServerError with the library's text.
        {R"(MemCache getKey {"key":["k"]})",
         "Invalid parameter | parameter=key | expected=a text, a number, true or false | got=an array"},
        {R"(Platform getServiceByInterface {"interface":{}})",
         "Invalid parameter | parameter=interface | expected=a text, a number, true or false | got=an object"},
        {R"(Platform getServiceByInterface {"interface":"Nothing"})", "Service not found | interface=Nothing"},
        {R"(Plugins pluginPath {"name":"Sample"})", "Invalid parameter | parameter=params | expected=a plug-in's name"},
        {R"(Messages send {"topic":{}})",
         "Invalid parameter | parameter=topic | expected=a text, a number, true or false"},
        {R"(Messages sendCommand {})", "Missing parameter | parameter=callback | expected=an object"},
        {R"(MessagingClient subscribe {"topic":"t","filter":[],"url":"no url",)" + callback + "}",
         "Invalid parameter | parameter=url | expected=a URL"},
        {R"(MessagingClient subscribe {"topic":"t","filter":[{"op":"=","value":1}],"url":"ws://127.0.0.1:1/",)" +
             callback + "}",
         "Missing parameter | parameter=filter[0].param | expected=a text, a number, true or false"},
        {R"(MessagingClient hello {"clientId":"c","clientVersion":"1","clientName":"n","supportedCommands":"x",)"
         R"("additionalInfo":null,"url":"ws://127.0.0.1:1/"})",
         "Invalid parameter | parameter=supportedCommands | expected=an array"},
        // A time of day with anything but digits between its separators was read up to that character.
        {R"(TaskQueue addQueue {"name":"daily"})", ""},
        {task(R"("12abc")"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        {task(R"("0x1f")"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        {task(R"("1e308")"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        {task(R"("0:0:0x")"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        // A number or a truth value was taken as its text and planned at a time nobody wrote.
        {task("true"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        {task("7"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        {task("13.5"), "Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day"},
        // Right calls.
        {task(R"("07:30")"), ""},
        {task(R"(" 7.30.15 ")"), ""},
        {task(R"("7")"), ""},
        {R"(PlatformLog log {"level":2,"message":"RIGHT-LEVEL",)" + record + "}", ""},
        {R"(MemCache setKey {"key":"k","value":"v"})", ""},
        {R"(Platform getServicesByInterface {"interface":"MetricsProvider"})", ""},
        {R"(Plugins pluginPath "Nobody")", ""},
        {R"(MessagingClient testCallback [1,2])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string reply = call(c.request);
        const Vorn::Variant envelope = Vorn::Json::parse(reply);
        if (c.errMsg.empty()) {
            EXPECT_EQ(static_cast<int64_t>(envelope["result"]), 0) << reply;
            continue;
        }
        if (!envelope.isMap() || !envelope.contains("errMsg")) {
            ADD_FAILURE() << "taken: " << reply;
            continue;
        }
        EXPECT_EQ(static_cast<int64_t>(envelope["result"]), 1359) << reply;
        EXPECT_EQ(static_cast<std::string>(envelope["errRef"]), "invalidOperation") << reply;
        const std::string errMsg = static_cast<std::string>(envelope["errMsg"]);
        EXPECT_EQ(errMsg.rfind(c.errMsg, 0), 0u) << reply;
        for (const char* cxx : {"Vorn::", "operator", "std::", "Variant:"})
            EXPECT_EQ(errMsg.find(cxx), std::string::npos) << reply;
    }
    EXPECT_EQ(call(R"(MemCache getKey {"key":"k"})"), R"({"result":0,"data":"v"})");

    const auto stopped = stopHost();
    // The record whose level was refused was not logged as another level.
    EXPECT_NE(stopped.out.find("RIGHT-LEVEL"), std::string::npos) << stopped.out;
    EXPECT_EQ(stopped.out.find("NARROWED-LEVEL"), std::string::npos) << stopped.out;
}

} // namespace
