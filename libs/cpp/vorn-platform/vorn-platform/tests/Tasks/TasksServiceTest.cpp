// The "TaskQueue" service over the real task engine: the run success rule, its operations and
// their refusals, and the task states it publishes on the broker (to a python3-websockets client).
#include "../Messaging/BrokerTestSupport.h"
#include "support/FieldList.h"
#include "support/RecordingCaller.h"
#include "support/ServiceOutcome.h"
#include "support/TaskOptionsCases.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/ScopeGuard.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/RunContext.h>
#include <Vorn/Tasks/Task.h>
#include <VornPlatform/Messaging/Broker/WebSocket/Broker.h>
#include <VornPlatform/Tasks/MessagesSource.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Broker;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;

/// The plug-in side: "Plug.run" answers its params' "reply", "Plug.hold" waits for release(),
/// "Plug.finished" is recorded; so is the caller each call runs as.
struct Bus : Vorn::Platform::Test::RecordingPlugin {
    Bus() : RecordingPlugin(false)
    {
        caller.answer([this](const std::string& operation, const Vorn::Variant& params) -> Vorn::Variant {
            {
                std::lock_guard lock(m_mutex);
                m_callers.emplace_back(operation, Vorn::Platform::Caller::current());
            }
            if (operation == "run") {
                return params["params"]["reply"];
            }
            if (operation == "hold") {
                std::unique_lock lock(m_mutex);
                m_holding = std::this_thread::get_id();
                m_held.wait(lock, [this] { return m_released; });
            }
            return Vorn::Variant();
        });
    }
    /// Lets the "Plug.hold" runs return.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_held.notify_all();
    }
    /// The finished calls whose params carry the case, as their "task" JSON.
    std::vector<std::string> finishedOf(int tag) const
    {
        std::vector<std::string> tasks;
        for (const std::string& call : caller.calls()) {
            if (call.rfind("Plug.finished ", 0) == 0) {
                const Vorn::Variant parsed = Vorn::Json::parse(call.substr(14));
                if (static_cast<int>(parsed["params"]["case"]) == tag) {
                    tasks.push_back(parsed["task"].toJson());
                }
            }
        }
        return tasks;
    }
    size_t callCount() const { return caller.calls().size(); }
    /// The thread of the latest "Plug.hold".
    std::thread::id holding()
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }
    /// Each call's operation and the caller it ran as, in order.
    std::vector<std::pair<std::string, Vorn::Platform::Caller>> callers()
    {
        std::lock_guard lock(m_mutex);
        return m_callers;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Vorn::Platform::Caller>> m_callers;
    std::thread::id m_holding;
    std::condition_variable m_held;
    bool m_released = false;
};

struct TasksServiceTest : Test::CoreFixture {
    Bus bus;
    // A hold of the test's own, for a run it answers itself.
    std::mutex m_held;
    std::condition_variable m_release;
    bool m_holding = false;
    bool m_released = false;
    std::shared_ptr<VornPlatform::Tasks::TasksService> service;

    void SetUp() override
    {
        CoreFixture::SetUp();
        // As a configured queue is: open to the bus.
        engine->addQueueAndReturn("work", 2)->setOpenToAll(true);
        service = std::make_shared<VornPlatform::Tasks::TasksService>(engine, log, core, events);
        service->_onAddedToPlugin(bus);
    }
    void TearDown() override
    {
        service->stopService();
        CoreFixture::TearDown();
    }
    void start()
    {
        service->startService();
        core->start();
    }
    /// Right params of addTask, each member set, for a task that runs once.
    static std::string addTaskParams()
    {
        return R"({"queue":"work","name":"job","runOperation":{"service":"Plug","operation":"run",)"
               R"("params":{"reply":null}},)"
               R"("finishedOperation":{"service":"Plug","operation":"finished","params":null},)"
               R"("options":{"retryCount":0,"retryMinBackoff":5000,"retryMaxBackoff":30000,"reference":"",)"
               R"("logContext":"","logSubsystem":0,"uniqueness":1,"tag":0,)"
               R"("executionPlan":{"delay":1,"repeatAfter":null,"runAt":null}},"delay":1})";
    }
    std::string addTask(const std::string& reply, int tag, const std::string& options = "{}",
                        const std::string& finished = "")
    {
        const std::string finishedOperation =
            finished.empty()
                ? R"({"service":"Plug","operation":"finished","params":{"case":)" + std::to_string(tag) + "}}"
                : finished;
        return std::string(
            service
                ->call("addTask", R"({"queue":"work","name":"job)" + std::to_string(tag) +
                                      R"(","runOperation":{"service":"Plug","operation":"run","params":{"reply":)" +
                                      reply + R"(}},"finishedOperation":)" + finishedOperation + R"(,"options":)" +
                                      options + "}")
                .string());
    }

    /// Records the options of each task whose run changes state, as the engine holds them, by the task's name.
    Vorn::Events::Connection recordOptions(std::mutex& mutex, std::map<std::string, Vorn::Tasks::TaskOptions>& seen)
    {
        return events->on<Vorn::Events::Event>(
            Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
            [&mutex, &seen](const Vorn::Events::Event& event) {
                const auto& changed = dynamic_cast<const Vorn::Tasks::EventTaskRunStateChanged&>(event);
                std::lock_guard lock(mutex);
                seen.emplace(changed.m_run.m_task->name(), changed.m_run.m_task->options());
            },
            Vorn::Events::IManager::Back);
    }
};

TEST_F(TasksServiceTest, RunFailsOnlyOnSuccessFalse)
{
    start();
    struct Case {
        const char* reply;
        bool success;
    };
    const std::vector<Case> cases = {{R"({"success":false})", false},
                                     {R"({"success":true})", true},
                                     {R"({"success":null})", true},
                                     {"{}", true},
                                     {"null", true},
                                     {"5", true}};
    for (size_t i = 0; i < cases.size(); ++i) {
        addTask(cases[i].reply, static_cast<int>(i) + 100);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        ASSERT_TRUE(waitFor([&] { return !bus.finishedOf(static_cast<int>(i) + 100).empty(); }));
        const Vorn::Variant task = Vorn::Json::parse(bus.finishedOf(static_cast<int>(i) + 100).front());
        EXPECT_EQ(static_cast<bool>(task["success"]), cases[i].success);
        EXPECT_TRUE(static_cast<bool>(task["lastFinishCallback"]));
    }
}

TEST_F(TasksServiceTest, EndedTasksCallNobodyAndNewOnesAreRefused)
{
    start();
    addTask("null", 7, R"({"executionPlan":{"repeatAfter":1}})");
    ASSERT_TRUE(waitFor([&] { return bus.finishedOf(7).size() >= 2; }));

    EXPECT_TRUE(service->endTasks(std::chrono::seconds(10)).empty());
    // From its return on, the callbacks are inert; the cancelled task leaves the queue.
    const size_t calls = bus.callCount();
    ASSERT_TRUE(waitFor([&] { return engine->queue("work", true)->empty(); }));
    EXPECT_EQ(bus.callCount(), calls);
    EXPECT_EQ(messageOf([&] { addTask("null", 8); }), "The platform is stopping: no new tasks are accepted");
}

TEST_F(TasksServiceTest, ATasksRunAndFinishCallAsItsAdderEachTimeItRuns)
{
    start();
    const Vorn::Platform::Caller adder = Vorn::Platform::Caller::newApiClient();
    {
        const Vorn::Platform::CallerScope scope(adder);
        addTask("null", 9, R"({"executionPlan":{"repeatAfter":1}})");
    }
    ASSERT_TRUE(waitFor([&] { return bus.finishedOf(9).size() >= 2; }));
    EXPECT_TRUE(service->endTasks(std::chrono::seconds(10)).empty());
    size_t runs = 0;
    for (const auto& [operation, caller] : bus.callers()) {
        SCOPED_TRACE(operation);
        runs += operation == "run" ? 1 : 0;
        EXPECT_EQ(caller.kind, adder.kind);
        EXPECT_EQ(caller.id, adder.id);
    }
    EXPECT_GE(runs, 2u);
}

TEST_F(TasksServiceTest, OperationsAndTheirRefusals)
{
    EXPECT_THROW(service->call("queueExists", R"({"name":"work"})"), Vorn::Platform::NotStartedException);
    EXPECT_EQ(service->call("getServiceConfig", "").string(),
              R"({"result":0,"data":{"startAfter":[],"startBefore":["Messages","Platform"]}})");
    start();
    const auto outcome = [&](const char* operation, const std::string& params) {
        return Vorn::Test::outcomeOf([&] { service->call(operation, params); });
    };
    // A queue the caller names that is not there, or is there already, is the caller's to mend.
    EXPECT_EQ(outcome("addTask", Vorn::Test::withMember(addTaskParams(), "queue", R"("nope")")),
              "invalidOperation: Task queue not found | name=nope");
    EXPECT_EQ(outcome("emptyQueue", R"({"queue":"nope"})"), "invalidOperation: Task queue not found | name=nope");
    const Vorn::Variant added = Vorn::Json::parse(addTask("null", 1, "{}", "null"));
    EXPECT_FALSE(static_cast<bool>(added["data"]["existingTask"]));
    EXPECT_EQ(service->call("getTaskRunInfo", R"({"taskID":987654})").string(), R"({"result":0,"data":null})");
    EXPECT_EQ(service->call("cancelTaskAsync", R"({"taskID":987654})").string(), R"({"result":0,"data":true})");
    service->call("addQueue", R"({"name":"single"})");
    EXPECT_EQ(service->call("queueExists", R"({"name":"single"})").string(), R"({"result":0,"data":{"exists":true}})");
    EXPECT_EQ(outcome("addQueue", R"({"name":"single"})"), "invalidOperation: Task queue already exists | name=single");
    const Vorn::Variant info = Vorn::Json::parse(service->call("getInfo", "").string());
    EXPECT_TRUE(info["data"]["queues"].contains("single")) << info.toJson();
    service->call("removeQueue", R"({"name":"single"})");
    EXPECT_EQ(service->call("queueExists", R"({"name":"single"})").string(), R"({"result":0,"data":{"exists":false}})");
}

TEST_F(TasksServiceTest, ParametersAreReadAgainstTheirListsAndAWrongOneIsNamed)
{
    start();
    // Each case puts one member of right params wrong: absent (""), or the JSON given. A number
    // cut to 32 bits would be another task, retry count (4294967295 as -1, for ever) or tag.
    struct Case {
        const char* operation;
        std::string params;
        const char* member;
        const char* value;
    };
    const std::string add = addTaskParams();
    const std::string task = R"({"taskID":12})";
    const std::string addQueue = R"({"name":"q","maxWorkers":2})";
    const std::string queue = R"({"name":"work"})";
    const std::string byTag = R"({"tag":7,"states":8})";
    const Case refused[] = {
        {"addTask", add, "queue", ""},
        {"addTask", add, "queue", "{}"},
        {"addTask", add, "name", "[]"},
        {"addTask", add, "runOperation", ""},
        {"addTask", add, "runOperation", "[]"},
        {"addTask", add, "runOperation.service", "{}"},
        {"addTask", add, "runOperation.operation", ""},
        {"addTask", add, "runOperation.params", ""},
        {"addTask", add, "finishedOperation", ""},
        {"addTask", add, "finishedOperation", R"("none")"},
        {"addTask", add, "options", ""},
        {"addTask", add, "options", "null"},
        {"addTask", add, "options.retryCount", "4294967295"},
        {"addTask", add, "options.retryCount", "2147483648"},
        {"addTask", add, "options.retryCount", "-2"},
        {"addTask", add, "options.retryCount", "1.5"},
        {"addTask", add, "options.retryCount", "true"},
        {"addTask", add, "options.retryCount", R"("3 times")"},
        {"addTask", add, "options.retryMinBackoff", "-1"},
        {"addTask", add, "options.retryMinBackoff", R"("5")"},
        {"addTask", add, "options.retryMaxBackoff", "4611686018428"},
        {"addTask", add, "options.reference", "{}"},
        {"addTask", add, "options.logContext", R"("a\u0000b")"},
        {"addTask", add, "options.logSubsystem", "2147483648"},
        {"addTask", add, "options.uniqueness", "4294967298"},
        {"addTask", add, "options.tag", "4294967296"},
        {"addTask", add, "options.executionPlan", "5"},
        {"addTask", add, "options.executionPlan.delay", "-1"},
        {"addTask", add, "options.executionPlan.repeatAfter", "-1000"},
        {"addTask", add, "options.executionPlan.runAt", R"("25:00")"},
        {"addTask", add, "options.executionPlan.runAt", "[]"},
        // Only a text names a time of day: these were planned at 01:00, 07:00 and 13:05.
        {"addTask", add, "options.executionPlan.runAt", "true"},
        {"addTask", add, "options.executionPlan.runAt", "7"},
        {"addTask", add, "options.executionPlan.runAt", "13.5"},
        {"addTask", add, "delay", "-1"},
        {"addTask", add, "delay", R"("5000")"},
        {"cancelTaskAsync", task, "taskID", ""},
        {"cancelTaskAsync", task, "taskID", "4294967308"},
        {"cancelTaskAsync", task, "taskID", R"("12x")"},
        {"cancelTask", task, "taskID", "-2147483649"},
        {"cancelTask", task, "taskID", "12.5"},
        {"getTaskRunInfo", task, "taskID", "null"},
        {"getTaskRunInfo", task, "taskID", "4294967308"},
        {"addQueue", addQueue, "name", ""},
        {"addQueue", addQueue, "maxWorkers", "0"},
        {"addQueue", addQueue, "maxWorkers", "10001"},
        {"addQueue", addQueue, "maxWorkers", "4294967298"},
        {"emptyQueue", R"({"queue":"work"})", "queue", ""},
        {"emptyQueue", R"({"queue":"work"})", "queue", "[]"},
        {"getTasksByTag", byTag, "tag", ""},
        {"getTasksByTag", byTag, "tag", "4294967303"},
        {"getTasksByTag", byTag, "states", ""},
        {"getTasksByTag", byTag, "states", "[8]"},
        {"removeQueue", queue, "name", ""},
        {"removeQueueAsync", queue, "name", "[]"},
        {"queueExists", queue, "name", "{}"},
    };
    for (const Case& c : refused) {
        const std::string params = Vorn::Test::withMember(c.params, c.member, c.value);
        SCOPED_TRACE(std::string(c.operation) + " " + params);
        const std::string outcome = Vorn::Test::outcomeOf([&] { service->call(c.operation, params); });
        const std::string named = std::string(*c.value == '\0' ? "Missing" : "Invalid") +
                                  " parameter | parameter=" + c.member + " | expected=";
        EXPECT_EQ(outcome.rfind("invalidOperation: " + named, 0), 0u) << outcome;
    }
    // What an error says it takes and what came.
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("cancelTaskAsync", R"({"taskID":4294967308})"); }),
              "invalidOperation: Invalid parameter | parameter=taskID | expected=an integer from -2147483648 to "
              "2147483647 | got=4294967308");
    EXPECT_EQ(Vorn::Test::outcomeOf([&] {
                  service->call("addTask", Vorn::Test::withMember(add, "options.executionPlan.runAt", R"("25:00")"));
              }),
              "invalidOperation: Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day, "
              "hours 0-23, minutes and seconds 0-59, such as \"07:30\" | got=\"25:00\"");
    EXPECT_EQ(Vorn::Test::outcomeOf(
                  [&] { service->call("addTask", Vorn::Test::withMember(add, "options.executionPlan.runAt", "7")); }),
              "invalidOperation: Invalid parameter | parameter=options.executionPlan.runAt | expected=a time of day, "
              "hours 0-23, minutes and seconds 0-59, such as \"07:30\" | got=7");
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("queueExists", "[]"); }),
              "invalidOperation: Invalid parameters | expected=an object | got=an array");
    EXPECT_EQ(bus.callCount(), 0u) << "a refused task ran";

    // What the defaults and conversions take: numbers as texts of digits where the options' reader
    // took them, null for an optional member's default, the ends of the ranges.
    const Case taken[] = {
        {"addTask", add, "finishedOperation", "null"},
        {"addTask", add, "runOperation.params", "null"},
        {"addTask", add, "options", "{}"},
        {"addTask", add, "options.retryCount", R"("3")"},
        {"addTask", add, "options.retryCount", "-1"},
        {"addTask", add, "options.retryCount", "2147483647"},
        {"addTask", add, "options.retryMinBackoff", "0"},
        {"addTask", add, "options.retryMaxBackoff", "4611686018427"},
        {"addTask", add, "options.reference", "12"},
        {"addTask", add, "options.tag", "-2147483648"},
        {"addTask", add, "options.tag", R"("-7")"},
        {"addTask", add, "options.uniqueness", "7"},
        {"addTask", add, "options.executionPlan", "null"},
        {"addTask", add, "options.executionPlan", "{}"},
        {"addTask", add, "options.executionPlan.runAt", R"("7:30")"},
        {"addTask", add, "options.executionPlan.delay", "null"},
        {"addTask", add, "delay", "null"},
        {"addTask", add, "delay", "0"},
        {"cancelTaskAsync", task, "taskID", "-2147483648"},
        {"cancelTaskAsync", task, "taskID", R"("12")"},
        {"addTask", add, "name", "null"},
        {"addTask", add, "runOperation.service", "true"},
        {"getTaskRunInfo", task, "taskID", "2147483647"},
        {"addQueue", R"({"name":"q1","maxWorkers":2})", "maxWorkers", ""},
        {"addQueue", R"({"name":"q2","maxWorkers":2})", "maxWorkers", "null"},
        // The queues made here hold two workers already: the last of the 10000 the bus may give.
        {"addQueue", R"({"name":"q3","maxWorkers":2})", "maxWorkers", "9998"},
        {"getTasksByTag", byTag, "states", "-1"},
    };
    for (const Case& c : taken) {
        const std::string params = Vorn::Test::withMember(c.params, c.member, c.value);
        SCOPED_TRACE(std::string(c.operation) + " " + params);
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call(c.operation, params); }), "ok");
    }
}

TEST_F(TasksServiceTest, EveryOptionReachesTheTaskInEitherForm)
{
    start();
    // The options of each task as the engine holds them, by the task's name.
    std::mutex mutex;
    std::map<std::string, Vorn::Tasks::TaskOptions> seen;
    const Vorn::Events::Connection connection = recordOptions(mutex, seen);
    std::vector<std::pair<std::string, Vorn::Tasks::TaskOptions>> added;
    for (const auto& [changed, options] : Vorn::Test::eachTaskOptionChanged()) {
        for (const bool full : {false, true}) {
            const std::string name = changed + " " + std::to_string(added.size());
            // Without a delay of the task's own, which would replace the plan.
            std::string params =
                Vorn::Test::withMember(addTaskParams(), "options", full ? options.toJson() : options.toCompactJson());
            // Each on a queue of its own: a task added with the reference of one still waiting there
            // would be taken for that one.
            const std::string queue = "options " + std::to_string(added.size());
            engine->addQueueAndReturn(queue, 1)->setOpenToAll(true);
            params = Vorn::Test::withMember(params, "queue", Vorn::Variant(queue).toJson());
            params = Vorn::Test::withMember(Vorn::Test::withMember(params, "delay", ""), "name",
                                            Vorn::Variant(name).toJson());
            const Vorn::Variant reply = Vorn::Json::parse(service->call("addTask", params).string());
            ASSERT_FALSE(static_cast<bool>(reply["data"]["existingTask"])) << name;
            added.emplace_back(name, options);
        }
    }
    for (const auto& [name, options] : added) {
        const std::string task = name; // a lambda takes no structured binding in clang 14
        SCOPED_TRACE(task);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return seen.count(task) != 0;
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(Vorn::Test::differingTaskOptions(seen.at(task), options), "");
    }
}

TEST_F(TasksServiceTest, ARetryOrRepeatOfABusTaskPausesAtLeastTenMilliseconds)
{
    // A run that fails every time with retries without end and no backoff, or a repeat after 0 ms,
    // would loop on the queue's workers: the pauses get a floor, longer ones are kept.
    std::mutex mutex;
    std::map<std::string, Vorn::Tasks::TaskOptions> seen;
    const Vorn::Events::Connection connection = recordOptions(mutex, seen);
    start();
    using namespace std::chrono_literals;
    struct Case {
        int tag;
        const char* reply;
        const char* options;
        std::chrono::milliseconds minBackoff, maxBackoff, repeatAfter;
    };
    const Case cases[] = {
        {61, R"({"success":false})", R"({"retryCount":-1,"retryMinBackoff":0,"retryMaxBackoff":0})", 10ms, 10ms, 0ms},
        {62, "null", R"({"executionPlan":{"repeatAfter":0}})", 5000ms, 30000ms, 10ms},
        {63, R"({"success":false})",
         R"({"retryCount":1,"retryMinBackoff":9,"retryMaxBackoff":11,"executionPlan":{"repeatAfter":25}})", 10ms, 11ms,
         25ms},
    };
    std::vector<int32_t> ids;
    for (const Case& c : cases)
        ids.push_back(static_cast<int>(Vorn::Json::parse(addTask(c.reply, c.tag, c.options))["data"]["id"]));
    for (const Case& c : cases) {
        const std::string name = "job" + std::to_string(c.tag);
        SCOPED_TRACE(name);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return seen.count(name) != 0;
        }));
        std::lock_guard lock(mutex);
        const Vorn::Tasks::TaskOptions& options = seen.at(name);
        EXPECT_EQ(options.retryMinBackoff, c.minBackoff);
        EXPECT_EQ(options.retryMaxBackoff, c.maxBackoff);
        EXPECT_EQ(options.executionPlan.repeatAfter.value_or(0ms), c.repeatAfter);
    }
    for (const int32_t id : ids)
        service->call("cancelTask", R"({"taskID":)" + std::to_string(id) + "}");
}

TEST_F(TasksServiceTest, AUniquenessOtherThanTwoActsAsOne)
{
    // With a task of reference r running, only uniqueness 2 finds it; every other 32-bit value
    // looks at waiting tasks only and adds the task (a larger one, which cut to 32 bits would read
    // as 2, is refused).
    start();
    service->call("addTask", R"({"queue":"work","name":"holder","finishedOperation":null,)"
                             R"("options":{"reference":"r"},)"
                             R"("runOperation":{"service":"Plug","operation":"hold","params":null}})");
    const Vorn::ScopeGuard released([&] { bus.release(); });
    ASSERT_TRUE(waitFor([&] { return bus.holding() != std::thread::id(); }));
    const std::pair<const char*, bool> cases[] = {{"2", true},           {"1", false},  {"0", false},
                                                  {"3", false},          {"-1", false}, {"-2147483648", false},
                                                  {"2147483647", false}, {"7", false},  {"\"2\"", true}};
    for (const auto& [uniqueness, existing] : cases) {
        SCOPED_TRACE(uniqueness);
        const Vorn::Variant added =
            Vorn::Json::parse(addTask("null", 1, std::string(R"({"reference":"r","uniqueness":)") + uniqueness + "}"));
        EXPECT_EQ(static_cast<bool>(added["data"]["existingTask"]), existing) << added.toJson();
        if (!existing) {
            // Gone again before the next case, which would otherwise find it waiting.
            service->call("cancelTaskAsync", R"({"taskID":)" + added["data"]["id"].toJson() + "}");
        }
    }
}

TEST_F(TasksServiceTest, QueuesOfTheHostAndItsServicesAreClosedToTheBus)
{
    start();
    // Made by the host or a built-in service, with or without the "platform/" prefix; one of the
    // host's own tasks runs on the first.
    engine->addQueue("messagingClientConnections", 2);
    // Shared with the run, which may outlive the test's body.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const int32_t id = engine
                           ->addTask(std::make_shared<Vorn::Tasks::Task>(
                                         "host",
                                         [release](Vorn::Tasks::RunContext&) {
                                             while (!*release) {
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                             }
                                             return true;
                                         },
                                         nullptr),
                                     "messagingClientConnections")
                           .id;
    ASSERT_TRUE(waitFor([&] { return engine->getTaskRunInfo(id).state == 2; }));
    for (const char* queue : {"messagingClientConnections", "platform/services"}) {
        for (const std::string& call :
             {std::string("emptyQueue {\"queue\":\"") + queue + "\"}",
              std::string("removeQueue {\"name\":\"") + queue + "\"}",
              std::string("removeQueueAsync {\"name\":\"") + queue + "\"}",
              std::string("addTask {\"queue\":\"") + queue +
                  R"(","name":"bus","runOperation":{"service":"Plug","operation":"hold","params":null},)"
                  R"("finishedOperation":null,"options":{}})"}) {
            SCOPED_TRACE(call);
            const size_t space = call.find(' ');
            EXPECT_EQ(messageOf([&] { service->call(call.substr(0, space), call.substr(space + 1)); }),
                      std::string("The queue belongs to the host: the bus may not add tasks to it, empty or remove "
                                  "it | name=") +
                          queue);
        }
        EXPECT_TRUE(engine->queueExists(queue));
    }
    // The host's task was left alone and nothing of the bus reached the plug-in; a queue of the
    // bus's own still goes, and one missing is no error to remove.
    EXPECT_EQ(engine->getTaskRunInfo(id).state, 2);
    EXPECT_EQ(bus.callCount(), 0u);
    service->call("addQueue", R"({"name":"mine"})");
    service->call("removeQueue", R"({"name":"mine"})");
    EXPECT_FALSE(engine->queueExists("mine"));
    service->call("removeQueueAsync", R"({"name":"never made"})");
    *release = true;
}

TEST_F(TasksServiceTest, CancelsReachOnlyTheTasksAddedHere)
{
    start();
    // A task of the host's own, put straight on the engine, running until it is cancelled.
    std::atomic<bool> hostRunning{false};
    auto hostTask = std::make_shared<Vorn::Tasks::Task>(
        "host",
        [&](Vorn::Tasks::RunContext& context) {
            hostRunning = true;
            while (!context.canceled()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        },
        Vorn::Tasks::Task::FinishedCallback());
    const int32_t hostId = engine->queue("work", true)->addTask(hostTask).id;
    ASSERT_TRUE(waitFor([&] { return hostRunning.load(); }));
    const std::string hostParams = R"({"taskID":)" + std::to_string(hostId) + "}";
    for (const char* operation : {"cancelTask", "cancelTaskAsync"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(messageOf([&] { service->call(operation, hostParams); }),
                  "Only tasks added through the task queue service can be cancelled | taskID=" +
                      std::to_string(hostId));
    }
    EXPECT_EQ(engine->getTaskRunInfo(hostId).state, 2); // still running

    // One added here, repeating, is cancelled; the host's goes on.
    const int32_t id =
        static_cast<int>(Vorn::Json::parse(addTask("null", 9, R"({"executionPlan":{"repeatAfter":1}})"))["data"]["id"]);
    ASSERT_TRUE(waitFor([&] { return !bus.finishedOf(9).empty(); }));
    service->call("cancelTask", R"({"taskID":)" + std::to_string(id) + "}");
    EXPECT_EQ(service->call("cancelTaskAsync", R"({"taskID":)" + std::to_string(id) + "}").string(),
              R"({"result":0,"data":true})");
    EXPECT_EQ(engine->getTaskRunInfo(hostId).state, 2);
    engine->cancelTask(hostId);

    // Ended, the host's task is kept a while for the views: nothing of it is left to cancel.
    ASSERT_EQ(engine->getTaskRunInfo(hostId).state & 2, 0);
    ASSERT_NE(engine->getTaskRunInfo(hostId).taskID, -1);
    EXPECT_EQ(service->call("cancelTaskAsync", hostParams).string(), R"({"result":0,"data":true})");
    EXPECT_EQ(service->call("cancelTask", hostParams).toJson(), R"({"result":0})");
}

TEST_F(TasksServiceTest, AddingCostsTheSameWithManyTasksWaiting)
{
    start();
    const std::string delayed =
        R"({"queue":"work","name":"later","finishedOperation":null,"options":{},"delay":3600000,)"
        R"("runOperation":{"service":"Plug","operation":"run","params":null}})";
    // The median of a batch of single adds: one slow add on a busy machine does not count.
    const auto medianAdd = [&] {
        std::vector<std::chrono::steady_clock::duration> times;
        for (int i = 0; i < 301; ++i) {
            const auto start = std::chrono::steady_clock::now();
            service->call("addTask", delayed);
            times.push_back(std::chrono::steady_clock::now() - start);
        }
        std::nth_element(times.begin(), times.begin() + 150, times.end());
        return times[150];
    };
    const auto empty = medianAdd();
    for (int i = 0; i < 20000; ++i) {
        service->call("addTask", delayed);
    }
    const auto crowded = medianAdd();
    EXPECT_LT(crowded, 4 * empty) << "median add with few waiting: "
                                  << std::chrono::duration_cast<std::chrono::microseconds>(empty).count()
                                  << " us, with 20,000 waiting: "
                                  << std::chrono::duration_cast<std::chrono::microseconds>(crowded).count() << " us";
    // Each is still found by its id: the cancel of one the service did not know would be refused.
    const int32_t last = static_cast<int>(Vorn::Json::parse(service->call("addTask", delayed).string())["data"]["id"]);
    EXPECT_NO_THROW(service->call("cancelTask", R"({"taskID":)" + std::to_string(last) + "}"));
}

TEST_F(TasksServiceTest, TheStopDropsWaitingTasksWithoutTheirFinishesAndLetsARunUnderWayFinish)
{
    start();
    // Case 1 runs and ends, case 3 runs held, case 2 waits an hour.
    addTask("null", 1);
    service->call("addTask", R"({"queue":"work","name":"held","runOperation":{"service":"Plug","operation":"hold",)"
                             R"("params":null},"finishedOperation":{"service":"Plug","operation":"finished",)"
                             R"("params":{"case":3}},"options":{}})");
    ASSERT_TRUE(waitFor([&] { return bus.holding() != std::thread::id(); }));
    addTask("null", 2, R"({"executionPlan":{"delay":3600000}})");
    ASSERT_TRUE(waitFor([&] { return bus.finishedOf(1).size() == 1; }));

    service->dropWaitingTasks();
    EXPECT_EQ(messageOf([&] { addTask("null", 4); }), "The platform is stopping: no new tasks are accepted");
    EXPECT_EQ(engine->queue("work", true)->clear(), 1u);
    bus.release();
    // The held run's finish still calls out; the dropped task's does not.
    EXPECT_TRUE(waitFor([&] { return bus.finishedOf(3).size() == 1; }));
    EXPECT_TRUE(waitFor([&] { return engine->queue("work", true)->empty(); }));
    EXPECT_TRUE(bus.finishedOf(2).empty());
}

TEST_F(TasksServiceTest, TheFinishBodyCarriesEveryMemberOfTheFinishContext)
{
    // Written by hand; the task proxy reads it back member by member.
    start();
    const int32_t id = static_cast<int>(Vorn::Json::parse(addTask(R"({"success":false})", 300))["data"]["id"]);
    ASSERT_TRUE(waitFor([&] { return bus.finishedOf(300).size() == 1; }));
    const Vorn::Variant task = Vorn::Json::parse(bus.finishedOf(300).front());
    Vorn::Tasks::FinishContext expected;
    expected.success = false;
    expected.taskId = id;
    expected.lastFinishCallback = true;
    size_t members = 0;
    Vorn::Test::forEachField<Vorn::Tasks::FinishContext>([&](const auto& field) {
        ++members;
        ASSERT_TRUE(task.contains(field.key)) << field.key;
        EXPECT_EQ(task[field.key].toJson(), Vorn::Variant(expected.*field.member).toJson()) << field.key;
    });
    EXPECT_EQ(task.size(), members) << task.toJson();
}

TEST_F(TasksServiceTest, CancelWaitingOnAStuckRunEndsWithTheStop)
{
    start();
    const std::string stuck = R"({"queue":"work","name":"stuck","finishedOperation":null,"options":{},)"
                              R"("runOperation":{"service":"Plug","operation":"hold","params":null}})";
    const int32_t id = static_cast<int>(Vorn::Json::parse(service->call("addTask", stuck).string())["data"]["id"]);
    ASSERT_TRUE(waitFor([&] { return bus.callCount() == 1; }));
    std::atomic<bool> answered{false};
    std::string message;
    std::thread canceller([&] {
        message = messageOf([&] { service->call("cancelTask", R"({"taskID":)" + std::to_string(id) + "}"); });
        answered = true;
    });
    service->endTasks(std::chrono::milliseconds(0));
    // The run is still inside its call, yet the caller gets its answer.
    EXPECT_TRUE(waitFor([&] { return answered.load(); }));
    bus.release();
    canceller.join();
    EXPECT_EQ(message, "The platform is stopping: the task was asked to cancel | taskID=" + std::to_string(id));
}

TEST_F(TasksServiceTest, RemoveQueueWaitsForItsRunsUntilTheApiStopsAndNeverForItself)
{
    start();
    // A run that removes its own queue is not held by its own wait: the queue goes as it ends.
    bus.caller.answer([this](const std::string& operation, const Vorn::Variant&) {
        if (operation == "removeOwn") {
            service->call("removeQueue", R"({"name":"own"})");
        }
        return Vorn::Variant();
    });
    engine->addQueueAndReturn("own", 1)->setOpenToAll(true);
    service->call("addTask", R"({"queue":"own","name":"remover","runOperation":{"service":"Plug",)"
                             R"("operation":"removeOwn","params":null},"finishedOperation":null,"options":{}})");
    EXPECT_TRUE(waitFor([&] { return !engine->queueExists("own"); }));

    // From elsewhere it waits for the queue's runs, until the API's stop tells it.
    bus.caller.answer([this](const std::string& operation, const Vorn::Variant&) {
        if (operation == "hold") {
            std::unique_lock lock(m_held);
            m_holding = true;
            m_release.wait(lock, [this] { return m_released; });
        }
        return Vorn::Variant();
    });
    service->call("addTask", R"({"queue":"work","name":"stuck","runOperation":{"service":"Plug","operation":"hold",)"
                             R"("params":null},"finishedOperation":null,"options":{}})");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m_held);
        return m_holding;
    }));
    std::atomic<bool> answered{false};
    std::string message;
    std::thread remover([&] {
        message = messageOf([&] { service->call("removeQueue", R"({"name":"work"})"); });
        answered = true;
    });
    EXPECT_FALSE(waitFor([&] { return answered.load(); }, std::chrono::milliseconds(300)));
    service->endWaits();
    EXPECT_TRUE(waitFor([&] { return answered.load(); }));
    remover.join();
    EXPECT_EQ(message, "The platform is stopping: the queue was asked to go and still runs | name=work");
    {
        std::lock_guard lock(m_held);
        m_released = true;
    }
    m_release.notify_all();
    EXPECT_TRUE(waitFor([&] { return !engine->queueExists("work"); }));
}

TEST_F(TasksServiceTest, EndingNamesTheCallsItWaitedForInVainAndSkipsThoseGivenUpEarlier)
{
    start();
    // Held in its finish, which runs on the engine's thread rather than a queue's.
    addTask("null", 9, "{}", R"({"service":"Plug","operation":"hold","params":null})");
    ASSERT_TRUE(waitFor([&] { return bus.holding() != std::thread::id(); }));
    const std::thread::id held = bus.holding();

    EXPECT_EQ(service->endTasks(std::chrono::milliseconds(200)), std::vector<std::thread::id>{held});
    // Once an earlier wait gave up on that thread, its call is not waited for again: at once, where
    // a wait for it would take the whole two minutes.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        service->endTasks(std::chrono::seconds(120), [&](std::thread::id thread) { return thread == held; }).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
    bus.release();
}

TEST_F(TasksServiceTest, TaggedTasksAppearOnTheBrokerMerged)
{
    start();
    const int64_t connection = core->onClientConnected(transport.get());
    const int64_t subscription =
        core->onSubscribe(connection, "", VornPlatform::Tasks::MessagesSource::topic, Vorn::Json::parse("[]"), 0);
    addTask("null", 0);
    ASSERT_TRUE(waitFor([&] { return !bus.finishedOf(0).empty(); }));
    addTask("null", 7, R"({"tag":7,"reference":"seven"})");
    // Each state change is published; within a throttling window only the latest per task goes
    // out, so the count depends on timing, but the last one is the final state.
    ASSERT_TRUE(waitFor([&] {
        const auto messages = transport->paramsOf(subscription);
        return !messages.empty() && static_cast<int>(Vorn::Json::parse(messages.back())["state"]) == 8;
    }));
    const auto messages = transport->paramsOf(subscription);
    EXPECT_LE(messages.size(), 3U);
    for (const std::string& message : messages) {
        EXPECT_EQ(static_cast<int>(Vorn::Json::parse(message)["tag"]), 7) << message;
    }
    const Vorn::Variant last = Vorn::Json::parse(messages.back());
    EXPECT_EQ(static_cast<std::string>(last["reference"]), "seven");
    EXPECT_EQ(static_cast<std::string>(last["queue"]), "work");
    EXPECT_EQ(static_cast<std::string>(last["name"]), "job7");
    // The runs of a tag come back as an array in the reply data, filtered by the state mask.
    const Vorn::Variant byTag = Vorn::Json::parse(service->call("getTasksByTag", R"({"tag":7,"states":8})").string());
    ASSERT_TRUE(byTag["data"].isVector()) << byTag.toJson();
    ASSERT_EQ(byTag["data"].size(), 1U);
    EXPECT_EQ(static_cast<int>(byTag["data"][0]["state"]), 8);
    EXPECT_EQ(Vorn::Json::parse(service->call("getTasksByTag", R"({"tag":7,"states":16})").string())["data"].size(),
              0U);
}

struct TasksOnWebSocketTest : TasksServiceTest {
    BrokerConfig config;
    std::shared_ptr<IBroker> makeTransport() override
    {
        config.port = Vorn::Test::freeTcpPort();
        config.sendPingsAutomatically = false;
        return std::make_shared<WebSocket::Broker>(config, engine, log);
    }
};

TEST_F(TasksOnWebSocketTest, PythonSubscriberSeesTaggedTaskStates)
{
    if (Vorn::Test::runChild({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    start();
    const std::string script =
        (std::filesystem::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "broker_client.py").string();
    Vorn::Test::ChildProcess subscriber({"/usr/bin/python3", script, "subscribe", std::to_string(config.port),
                                         VornPlatform::Tasks::MessagesSource::topic, "[]", "1"});
    ASSERT_TRUE(subscriber.waitForOutput("subscribed")) << subscriber.out();
    addTask("null", 0);
    ASSERT_TRUE(waitFor([&] { return !bus.finishedOf(0).empty(); }));
    addTask("null", 7, R"({"tag":7})");
    const auto run = subscriber.wait();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The untagged task ran first: had it been published, it would be the message seen.
    EXPECT_NE(run.out.find(R"("name":"job7")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("tag":7})"), std::string::npos) << run.out;
}

} // namespace
