// What a caller opens over the RPC API of the real host at its shipped settings counts against a
// budget: event handlers, task queues, open commands and named log subsystems are taken up to one
// API client's part of their bound (a quarter), the next is refused naming it, an item too large is
// refused naming its parameter, and the host answers other calls meanwhile.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/PlatformLog/PlatformLogService.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <string>
#include <vector>

namespace {

const std::string ok = R"({"result":0})";

using VornPlatform::Test::replyError;
using VornPlatform::Test::replySucceeded;

/// The data store commits and reads back: the host serves callers past the refusals.
void expectServed(VornPlatform::Test::RpcHost& host)
{
    EXPECT_EQ(
        VornPlatform::Test::commitThrough([&](const std::string& line) { return host.call(line); }, "still", "served"),
        "ok");
    EXPECT_EQ(host.call(R"(DataStore getKey {"key":"still"})"), R"({"result":0,"data":"served"})");
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

using VornPlatform::Test::fillUntilRefused;
using VornPlatform::Test::jsonText;

class CallerBudgetsHostTest : public VornPlatform::Test::HostFixture {};

TEST_F(CallerBudgetsHostTest, EventHandlersAreBoundedAndTheirFailuresSummarisedPerRaise)
{
    using VornPlatform::Events::PlatformEventsService;
    ASSERT_EQ(PlatformEventsService::maxHandlers, 1000u);
    auto& host = boot();
    ASSERT_TRUE(host.booted());
    const auto attach = [&](const std::string& eventName, const std::string& params) {
        return host.call(R"(PlatformEvents attachEventHandler {"eventName":")" + eventName +
                         R"(","handler":{"service":"NoSuchService","operation":"x","params":)" + params + "}}");
    };
    // Params of the largest size are kept; a byte more is refused naming them, and nothing is attached.
    const std::string largest = attach("flood.ev", jsonText(PlatformEventsService::maxParamsBytes));
    ASSERT_TRUE(replySucceeded(largest)) << largest;
    EXPECT_EQ(replyError(attach("flood.ev", jsonText(PlatformEventsService::maxParamsBytes + 1))),
              "invalidOperation: Parameter is too long | parameter=handler.params | bytes=65537 | maximum=65536");
    EXPECT_EQ(replyError(attach(std::string(1025, 'e'), "null")),
              "invalidOperation: Parameter is too long | parameter=eventName | bytes=1025 | maximum=1024");

    // Up to the client's part, then the next is refused naming it.
    const std::string refused =
        "invalidOperation: Too many event handlers are attached: detachEventHandler frees one | handlers=250 | "
        "maximum=250 | holder=this API client";
    const auto filled =
        fillUntilRefused([&](size_t) { return attach("flood.ev", "null"); }, 2 * PlatformEventsService::maxHandlers);
    const size_t attached = 1 + filled.taken;
    EXPECT_EQ(replyError(filled.refusal), refused);
    EXPECT_EQ(attached, PlatformEventsService::maxHandlers / 4);
    EXPECT_EQ(replyError(attach("other.ev", "null")), refused);

    // One raise: every handler fails, the first few are logged each, the rest in one record.
    EXPECT_EQ(host.call(R"(PlatformEvents raiseEvent {"eventName":"flood.ev","event":{}})"), ok);
    const std::string summary = "Event handlers threw exceptions that were not logged one by one | event=flood.ev | "
                                "failed=" +
                                std::to_string(attached) + " | notLogged=" + std::to_string(attached - 10);
    ASSERT_TRUE(host.process().waitForOutput(summary)) << host.process().out().substr(0, 4000);
    EXPECT_EQ(occurrences(host.process().out(), "Event handler threw an exception | event=flood.ev"),
              static_cast<size_t>(Vorn::Events::Manager::maxFailuresLoggedPerRaise));

    // A detach frees a place, and it is taken once more.
    const std::string largestId = std::to_string(static_cast<int>(Vorn::Json::parse(largest)["data"]["connectionID"]));
    EXPECT_EQ(host.call(R"(PlatformEvents detachEventHandler {"connectionID":)" + largestId + "}"), ok);
    EXPECT_TRUE(replySucceeded(attach("other.ev", "null")));
    EXPECT_EQ(replyError(attach("other.ev", "null")), refused);
    expectServed(host);
}

TEST_F(CallerBudgetsHostTest, QueuesTheBusMakesAreBoundedInNumberAndWorkers)
{
    using VornPlatform::Tasks::TasksService;
    ASSERT_EQ(TasksService::maxBusWorkers, 10000);
    ASSERT_EQ(TasksService::maxBusQueues, 64u);
    auto& host = boot();
    ASSERT_TRUE(host.booted());
    const auto addQueue = [&](const std::string& name, int workers) {
        return host.call(R"(TaskQueue addQueue {"name":")" + name + R"(","maxWorkers":)" + std::to_string(workers) +
                         "}");
    };
    // A client's queues have as many workers together as one queue may have.
    EXPECT_EQ(addQueue("wide", 9999), ok);
    EXPECT_EQ(replyError(addQueue("wider", 2)),
              "invalidOperation: Too many workers in task queues made through the bus: removeQueue frees theirs | "
              "workers=9999 | asked=2 | maximum=10000 | holder=this API client");
    EXPECT_EQ(host.call(R"(TaskQueue removeQueue {"name":"wide"})"), ok);
    EXPECT_EQ(addQueue("widest", TasksService::maxBusWorkers), ok);
    EXPECT_EQ(host.call(R"(TaskQueue removeQueue {"name":"widest"})"), ok);

    for (size_t i = 0; i < TasksService::maxBusQueues / 4; ++i)
        ASSERT_EQ(addQueue("q" + std::to_string(i), 2), ok) << i;
    const std::string refused = "invalidOperation: Too many task queues made through the bus: removeQueue frees one | "
                                "queues=16 | maximum=16 | holder=this API client";
    EXPECT_EQ(replyError(addQueue("one-more", 1)), refused);

    // The queues made work, and a removed one frees its place.
    EXPECT_TRUE(replySucceeded(host.call(R"(TaskQueue addTask {"queue":"q0","name":"t","runOperation":{"service":)"
                                         R"("MessagingClient","operation":"testCallback","params":null},)"
                                         R"("finishedOperation":null,"options":{}})")));
    EXPECT_EQ(host.call(R"(TaskQueue removeQueue {"name":"q1"})"), ok);
    EXPECT_EQ(addQueue("one-more", 1), ok);
    EXPECT_EQ(replyError(addQueue("two-more", 1)), refused);
    expectServed(host);
}

TEST_F(CallerBudgetsHostTest, TasksOfTheBusAreBoundedInBytesTillTheyEnd)
{
    using VornPlatform::Tasks::TasksService;
    ASSERT_EQ(TasksService::maxBusTasks, 100000u);
    ASSERT_EQ(TasksService::maxBusTaskBytes, 64u * 1024 * 1024);
    auto& host = boot();
    ASSERT_TRUE(host.booted());
    ASSERT_EQ(host.call(R"(TaskQueue addQueue {"name":"later"})"), ok);
    // An hour's wait each; a task counts its name, its operation's names and its params.
    const size_t paramsBytes = 2 * 1024 * 1024;
    const size_t clientsPart = TasksService::maxBusTaskBytes / 4;
    const std::string params = jsonText(paramsBytes);
    const auto addTask = [&](const std::string& name, const std::string& taskParams) {
        return host.call(R"(TaskQueue addTask {"queue":"later","name":")" + name +
                         R"(","runOperation":{"service":"MessagingClient","operation":"testCallback","params":)" +
                         taskParams + R"(},"finishedOperation":null,"options":{},"delay":3600000})");
    };
    const size_t perTask = paramsBytes + std::string("t0MessagingClienttestCallback").size();
    const size_t fit = clientsPart / perTask;
    std::vector<std::string> ids;
    for (size_t i = 0; i < fit; ++i) {
        const std::string reply = addTask("t" + std::to_string(i), params);
        ASSERT_TRUE(replySucceeded(reply)) << i << ": " << reply.substr(0, 300);
        ids.push_back(std::to_string(static_cast<int64_t>(Vorn::Json::parse(reply)["data"]["id"])));
    }
    const auto refused = [&](size_t held) {
        return "invalidOperation: Too many tasks added through the bus are waiting or running | bytes=" +
               std::to_string(held) + " | asked=" + std::to_string(perTask) +
               " | maximum=" + std::to_string(clientsPart) + " | holder=this API client";
    };
    EXPECT_EQ(replyError(addTask("t9", params)), refused(fit * perTask));
    // What is left still takes a smaller task.
    EXPECT_TRUE(replySucceeded(addTask("small", "null")));
    const size_t small = std::string("smallMessagingClienttestCallbacknull").size();

    // A cancelled task frees its place at once, and it is taken once more.
    EXPECT_EQ(host.call(R"(TaskQueue cancelTask {"taskID":)" + ids[0] + "}"), ok);
    EXPECT_TRUE(replySucceeded(addTask("t9", params)));
    EXPECT_EQ(replyError(addTask("t8", params)), refused(fit * perTask + small));
    // An emptied queue frees the places of all its tasks.
    EXPECT_EQ(host.call(R"(TaskQueue emptyQueue {"queue":"later"})"), ok);
    for (size_t i = 0; i < fit; ++i)
        ASSERT_TRUE(replySucceeded(addTask("t" + std::to_string(i), params))) << i;
    expectServed(host);
}

TEST_F(CallerBudgetsHostTest, OpenCommandsAreBoundedInNumberAndSize)
{
    using VornPlatform::Messaging::Broker::Manager;
    using BrokerService = VornPlatform::Messaging::Broker::Service::Service;
    ASSERT_EQ(Manager::maxOpenCommands, 1000u);
    auto& host = boot({"plugin_messages"}, "[messages]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) + "\n");
    ASSERT_TRUE(host.booted());
    // Ten years' wait for a client that never comes.
    const auto sendCommand = [&](const std::string& clientId, const std::string& params) {
        return host.call(R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":")" +
                         clientId + R"(","params":)" + params +
                         R"(,"keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":"MessagingClient",)"
                         R"("operation":"testCallback","params":null},"clientAvailableTimeout":86400})");
    };
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return replySucceeded(sendCommand("nobody0", "null")); }))
        << host.process().out();
    EXPECT_EQ(replyError(sendCommand("big", jsonText(BrokerService::maxCommandParamsBytes + 1))),
              "invalidOperation: Parameter is too long | parameter=command.params | bytes=65537 | maximum=65536");
    const std::string largest = sendCommand("nobody1", jsonText(BrokerService::maxCommandParamsBytes));
    ASSERT_TRUE(replySucceeded(largest)) << largest;
    for (size_t i = 2; i < Manager::maxOpenCommands / 4; ++i) {
        const std::string reply = sendCommand("nobody" + std::to_string(i), "null");
        ASSERT_TRUE(replySucceeded(reply)) << i << ": " << reply;
    }
    EXPECT_EQ(replyError(sendCommand("nobody", "null")),
              "invalidOperation: Too many commands are open: a command is open until its client finishes it or its "
              "time passes | commands=250 | maximum=250 | holder=this API client");
    EXPECT_TRUE(replySucceeded(host.call("Messages getMetrics {}")));
    expectServed(host);
}

TEST_F(CallerBudgetsHostTest, NamedLogSubsystemsAreBoundedInNumberAndNameLength)
{
    using VornPlatform::PlatformLog::PlatformLog;
    using VornPlatform::PlatformLog::PlatformLogService;
    ASSERT_EQ(PlatformLog::maxSubsystems, 1000u);
    auto& host = boot();
    ASSERT_TRUE(host.booted());
    const auto addSubsystem = [&](int id, const std::string& name) {
        return host.call(R"(PlatformLog addSubsystem {"id":)" + std::to_string(id) + R"(,"name":")" + name + "\"}");
    };
    EXPECT_EQ(addSubsystem(2001, std::string(PlatformLogService::maxSubsystemNameBytes, 'S')), ok);
    EXPECT_EQ(replyError(addSubsystem(2001, std::string(PlatformLogService::maxSubsystemNameBytes + 1, 'S'))),
              "invalidOperation: Parameter is too long | parameter=name | bytes=257 | maximum=256");

    // Named until the client's part (2001 above is one), then the next new one is refused.
    const auto filled =
        fillUntilRefused([&](size_t n) { return addSubsystem(100000 + static_cast<int>(n), "Billing"); }, 2000);
    const int id = 100000 + static_cast<int>(filled.taken);
    const std::string refused = "invalidOperation: Too many log subsystems have a name: a new name for one already "
                                "named is taken, an empty one gives it back | subsystems=250 | maximum=250 | "
                                "holder=this API client";
    EXPECT_EQ(replyError(filled.refusal), refused);
    EXPECT_EQ(filled.taken, 249u);
    // A subsystem already named takes a new name; an empty name gives the place back.
    EXPECT_EQ(addSubsystem(100000, "Renamed"), ok);
    EXPECT_EQ(addSubsystem(2001, "Billing"), ok);
    EXPECT_EQ(addSubsystem(100000, ""), ok);
    EXPECT_EQ(addSubsystem(id, "Billing"), ok);
    EXPECT_EQ(replyError(addSubsystem(id + 1, "Billing")), refused);
    expectServed(host);
}

} // namespace
