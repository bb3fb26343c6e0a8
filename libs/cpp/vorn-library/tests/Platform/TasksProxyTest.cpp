// The SDK's task-queue proxy: the exact calls it makes, the callbacks it keeps or removes, the run
// and finish deliveries, and what canceled() asks.
#include "support/FieldList.h"
#include "support/ServiceOutcome.h"
#include "support/TaskOptionsCases.h"

#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/CallbacksService.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/Platform/Proxy/Tasks/RunContextImpl.h>
#include <Vorn/Platform/ServiceProxy.h>
#include <Vorn/Tasks/Task.h>

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Vorn::Platform::Proxy::Tasks::Proxy;

/// The host as the proxy sees it: each call is recorded and answered by `reply`.
class Host : public Vorn::Platform::IServiceCaller {
public:
    // Records "service.operation params" before replying, so a call is on record even when `reply`
    // throws. The reply gets the params already parsed, so a test can answer by their content.
    Vorn::Variant call(const std::string& service, const std::string& operation,
                       const std::string& params) const override
    {
        calls.push_back(service + "." + operation + " " + params);
        return reply(operation, Vorn::Json::parse(params));
    }
    // Mutable because the overridden call is const.
    mutable std::vector<std::string> calls;
    std::function<Vorn::Variant(const std::string&, const Vorn::Variant&)> reply =
        [](const std::string&, const Vorn::Variant&) { return Vorn::Variant(); };
};

// Fixture: a proxy over the recording host and a callbacks service built with "t", which the host
// sees as the service "Callbacks_t". The counters and runResult are shared with every task that
// task() builds.
struct TasksProxyTest : ::testing::Test {
    Host host;
    std::shared_ptr<Vorn::Platform::CallbacksService> callbacks =
        std::make_shared<Vorn::Platform::CallbacksService>("t");
    std::shared_ptr<Proxy> proxy = std::make_shared<Proxy>(host, callbacks);
    int runs = 0;
    int finishes = 0;
    bool runResult = true;

    /// With `throwOnLastFinish`, the finished function throws when it hears the last finish.
    std::shared_ptr<Vorn::Tasks::Task> task(bool throwOnLastFinish = false)
    {
        // The run function counts runs and returns whatever runResult holds at that moment. The
        // finished function counts finishes, and can throw on the last one, to show that the
        // callbacks are removed even then.
        return std::make_shared<Vorn::Tasks::Task>(
            "job",
            [this](Vorn::Tasks::RunContext&) {
                ++runs;
                return runResult;
            },
            [this, throwOnLastFinish](Vorn::Tasks::FinishContext& context) {
                ++finishes;
                if (throwOnLastFinish && context.lastFinishCallback) {
                    throw Vorn::GenericException("finish broke");
                }
            });
    }
    /// The callback ids the last "addTask" handed the host: run, finish.
    std::pair<int64_t, int64_t> callbackIds() const
    {
        // Reads the JSON after the first space of the last recorded call, so the last call must be
        // addTask. This holds even when the host threw, because Host records the call first.
        const std::string& last = host.calls.back();
        const Vorn::Variant params = Vorn::Json::parse(last.substr(last.find(' ') + 1));
        return {static_cast<int64_t>(params["runOperation"]["params"]["callbackId"]),
                static_cast<int64_t>(params["finishedOperation"]["params"]["callbackId"])};
    }
    // Calls runCallback as the host would, with the task object and the callback id under params,
    // and returns the callbacks service's reply.
    Vorn::Variant deliver(int64_t id, const std::string& task)
    {
        return callbacks->call("runCallback",
                               R"({"task":)" + task + R"(,"params":{"callbackId":)" + std::to_string(id) + "}}");
    }
};

// The queue calls differ in their keys. emptyQueueAsync goes out as TaskQueue.emptyQueue with
// "queue", removeQueue and addQueue use "name", and cancelTask uses "taskID".
TEST_F(TasksProxyTest, SendsTheExactCalls)
{
    proxy->addQueue("q", 3);
    proxy->removeQueue("q");
    proxy->removeQueueAsync("q");
    proxy->emptyQueueAsync("q");
    proxy->cancelTask(4);
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              R"(TaskQueue.addQueue {"name":"q","maxWorkers":3})",
                              R"(TaskQueue.removeQueue {"name":"q"})",
                              R"(TaskQueue.removeQueueAsync {"name":"q"})",
                              R"(TaskQueue.emptyQueue {"queue":"q"})",
                              R"(TaskQueue.cancelTask {"taskID":4})",
                          }));
    // addTask needs an id in the reply; existingTask false means a new task, so its callbacks are
    // kept.
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":9,"existingTask":false})");
    };
    auto job = task();
    job->setOptions(Vorn::Tasks::TaskOptions().setTag(3));
    proxy->addTask(job, "q");
    const auto [run, finish] = callbackIds();
    // Both operations point at runCallback on Callbacks_t and differ only in their callback id.
    // The options go out as the task options' compact JSON.
    EXPECT_EQ(
        host.calls.back(),
        R"(TaskQueue.addTask {"queue":"q","name":"job","options":)" + job->options().toCompactJson() +
            R"(,"runOperation":{"service":"Callbacks_t","operation":"runCallback","params":{"callbackId":)" +
            std::to_string(run) +
            R"(}},"finishedOperation":{"service":"Callbacks_t","operation":"runCallback","params":{"callbackId":)" +
            std::to_string(finish) + "}}}");
}

// Ownership: the callbacks service keeps a pending task alive, yet the proxy does not keep the
// callbacks service alive. Dropping the fixture's pointer frees the task, makes later adds throw,
// and leaves nothing else holding the proxy.
TEST_F(TasksProxyTest, ATaskTheHostNeverFinishesIsFreedWithItsCallbacksService)
{
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":1,"existingTask":false})");
    };
    std::weak_ptr<Vorn::Tasks::Task> pending;
    {
        const auto job = task();
        pending = job;
        proxy->addTask(job, "q");
    }
    // The job's own pointer is out of scope here, so only the registered callbacks still hold it.
    ASSERT_FALSE(pending.expired()) << "its callbacks hold it until the last finish";
    const std::weak_ptr<Proxy> weakProxy = proxy;
    callbacks.reset();
    EXPECT_TRUE(pending.expired());
    EXPECT_THROW(proxy->addTask(task(), "q"), Vorn::GenericException);
    proxy.reset();
    EXPECT_TRUE(weakProxy.expired());
}

// remove() returns true only for an id still registered. Callbacks are kept when existingTask is
// false or absent. They are dropped when the host reports an existing task, when the reply is null
// (addTask then throws), and when the host call itself throws.
TEST_F(TasksProxyTest, KeepsCallbacksOnlyForANewTask)
{
    struct Case {
        const char* reply;
        bool kept;
    };
    for (const Case& c : {Case{R"({"id":1,"existingTask":false})", true},
                          {R"({"id":1})", true},
                          {R"({"id":1,"existingTask":true})", false},
                          {"null", false}}) {
        SCOPED_TRACE(c.reply);
        // The lambda captures c by reference; it is used only within the same loop pass.
        host.reply = [&c](const std::string&, const Vorn::Variant&) { return Vorn::Json::parse(c.reply); };
        if (std::string(c.reply) == "null") {
            EXPECT_ANY_THROW(proxy->addTask(task(), "q"));
        } else {
            EXPECT_EQ(proxy->addTask(task(), "q").id, 1);
        }
        // Each pass registers fresh ids, and the remove() calls clear the kept ones, so passes do
        // not affect one another.
        const auto [run, finish] = callbackIds();
        EXPECT_EQ(callbacks->remove(run), c.kept);
        EXPECT_EQ(callbacks->remove(finish), c.kept);
    }
    host.reply = [](const std::string&, const Vorn::Variant&) -> Vorn::Variant {
        throw Vorn::GenericException("host down");
    };
    EXPECT_ANY_THROW(proxy->addTask(task(), "q"));
    const auto [run, finish] = callbackIds();
    EXPECT_FALSE(callbacks->remove(run));
    EXPECT_FALSE(callbacks->remove(finish));
}

// A run delivery answers data {"success": the run function's result}. A finish that is not the
// last keeps both callbacks, so a third run is still heard. The last finish removes both even
// though the finished function throws, giving 3 runs and 2 finishes.
TEST_F(TasksProxyTest, DeliversRunsAndFinishes)
{
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":5,"existingTask":false})");
    };
    proxy->addTask(task(true), "q");
    const auto [run, finish] = callbackIds();
    EXPECT_EQ(deliver(run, R"({"taskId":5})").string(), R"({"result":0,"data":{"success":true}})");
    runResult = false;
    EXPECT_EQ(deliver(run, R"({"taskId":5})").string(), R"({"result":0,"data":{"success":false}})");
    // Not the last finish: the callbacks stay for the next run.
    deliver(finish, R"({"success":false,"taskId":5,"lastFinishCallback":false})");
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(deliver(run, R"({"taskId":5})").string(), R"({"result":0,"data":{"success":false}})");
    // The last one removes both, even though the finished function throws.
    EXPECT_ANY_THROW(deliver(finish, R"({"success":true,"taskId":5,"lastFinishCallback":true})"));
    EXPECT_EQ(finishes, 2);
    EXPECT_FALSE(callbacks->remove(run));
    EXPECT_FALSE(callbacks->remove(finish));
    EXPECT_EQ(runs, 3);
}

TEST_F(TasksProxyTest, TheAddParametersCarryEveryMemberAsTheirSerializersWriteIt)
{
    // Written by hand for speed: each member of the options and of both operations arrives as the
    // options' and the operation's own serializers have it.
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":9,"existingTask":false})");
    };
    // The queue name has quotes, a backslash and a non-ASCII letter, so the comparison also covers
    // how text is escaped.
    const std::string queue = "queue \"q\" \\ \u00e9";
    // Each option set differs from the default in one member, named by `changed`, so a dropped or
    // misnamed member fails in its own traced pass.
    for (const auto& [changed, options] : Vorn::Test::eachTaskOptionChanged()) {
        SCOPED_TRACE(changed);
        auto job = std::make_shared<Vorn::Tasks::Task>(
            "job \"" + changed + "\"", [](Vorn::Tasks::RunContext&) { return true; }, nullptr);
        job->setOptions(options);
        proxy->addTask(job, queue);
        const auto [run, finish] = callbackIds();
        const std::string& last = host.calls.back();
        const Vorn::Variant params = Vorn::Json::parse(last.substr(last.find(' ') + 1));
        EXPECT_EQ(params["queue"].string(), queue);
        EXPECT_EQ(params["name"].string(), job->name());
        // An empty result means that reading the sent options back gives every member that was
        // set.
        EXPECT_EQ(Vorn::Test::differingTaskOptions(Vorn::Tasks::TaskOptions::fromDto(params["options"]), options), "");
        for (const auto& [operation, id] : {std::pair{"runOperation", run}, std::pair{"finishedOperation", finish}}) {
            const std::string key = operation; // a lambda takes no structured binding in clang 14
            // The operation registered under the id, serialized by its own toJson, is the
            // reference each sent operation field must match.
            const Vorn::Variant serialized = Vorn::Json::parse(callbacks->operation(id).toJson());
            Vorn::Test::forEachField<Vorn::Platform::Operation>([&](const auto& field) {
                ASSERT_TRUE(params[key].contains(field.key)) << key << "." << field.key;
                EXPECT_EQ(params[key][field.key].toJson(), serialized[field.key].toJson()) << key << "." << field.key;
            });
        }
    }
}

// Every member of the sent context is set explicitly, so the context the finished function hears
// must match member by member. The static_assert stops compiling once a member type is neither
// bool nor int32_t, until the test gives it a value.
TEST_F(TasksProxyTest, AFinishDeliveryIsReadMemberByMember)
{
    // The host writes the finish context by hand (the task service), the proxy reads it by hand.
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":5,"existingTask":false})");
    };
    Vorn::Tasks::FinishContext heard;
    proxy->addTask(std::make_shared<Vorn::Tasks::Task>(
                       "job", [](Vorn::Tasks::RunContext&) { return true; },
                       [&heard](Vorn::Tasks::FinishContext& context) { heard = context; }),
                   "q");
    Vorn::Tasks::FinishContext sent;
    Vorn::Json::Object task;
    Vorn::Test::forEachField<Vorn::Tasks::FinishContext>([&](const auto& field) {
        using Member = std::remove_cvref_t<decltype(sent.*field.member)>;
        if constexpr (std::is_same_v<Member, bool>) {
            sent.*field.member = true;
        } else {
            static_assert(std::is_same_v<Member, int32_t>, "a member type of the finish context: give it a value");
            sent.*field.member = -123456;
        }
        task.add(field.key, sent.*field.member);
    });
    // The finish callback gets a task object built only from the members listed for FinishContext.
    deliver(callbackIds().second, task.toJson());
    Vorn::Test::forEachField<Vorn::Tasks::FinishContext>(
        [&](const auto& field) { EXPECT_EQ(heard.*field.member, sent.*field.member) << field.key; });
}

// taskId must be an int32_t. 4294967301 is refused, not wrapped to 5. A text of digits and null
// are accepted, as 6 and 0. A finish delivery with a bad member is refused even when it says it is
// the last, and the callbacks are kept.
TEST_F(TasksProxyTest, RefusesADeliveryWhoseTaskIsNotTheHostsNamingTheMember)
{
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":5,"existingTask":false})");
    };
    std::vector<int> ranAs;
    proxy->addTask(std::make_shared<Vorn::Tasks::Task>(
                       "job",
                       [&ranAs](Vorn::Tasks::RunContext& context) {
                           ranAs.push_back(context.id());
                           return true;
                       },
                       nullptr),
                   "q");
    const auto [run, finish] = callbackIds();
    const std::string refused = "invalidOperation: Invalid parameter | parameter=task.";
    struct Case {
        int64_t callback;
        const char* task; // the JSON of "task"; null: no member
        std::string outcome;
    };
    for (const Case& c : {
             // 2^32 + 5 is no task of the host's, not task 5.
             Case{run, R"({"taskId":4294967301})",
                  refused + "taskId | expected=an integer from -2147483648 to 2147483647 | got=4294967301"},
             {run, R"({"taskId":"5x"})",
              refused + R"(taskId | expected=an integer from -2147483648 to 2147483647 | got="5x")"},
             {run, R"({"taskId":{}})",
              refused + "taskId | expected=an integer from -2147483648 to 2147483647 | got=an object"},
             {run, nullptr, "invalidOperation: Missing parameter | parameter=task | expected=an object"},
             // As the host writes it, and the forms its conversion takes: a text of digits, null as 0.
             {run, R"({"taskId":5})", "ok"},
             {run, R"({"taskId":"6"})", "ok"},
             {run, R"({"taskId":null})", "ok"},
             // A refused finish delivery changes nothing, whatever it says of being the last.
             {finish, R"({"success":"yes","taskId":5,"lastFinishCallback":true})",
              refused +
                  R"(success | expected=true, false, 1 or 0, or the text "true", "false", "1" or "0" | got="yes")"},
             {finish, R"({"success":true,"taskId":"5x","lastFinishCallback":true})",
              refused + R"(taskId | expected=an integer from -2147483648 to 2147483647 | got="5x")"},
             {finish, nullptr, "invalidOperation: Missing parameter | parameter=task | expected=an object"},
         }) {
        SCOPED_TRACE(c.task == nullptr ? "no task" : c.task);
        // With no task text, the "task" member is left out entirely, which gives the
        // missing-parameter outcome.
        const std::string params = std::string("{") +
                                   (c.task == nullptr ? "" : std::string(R"("task":)") + c.task + ",") +
                                   R"("params":{"callbackId":)" + std::to_string(c.callback) + "}}";
        // outcomeOf gives "ok" when the call returns normally, and otherwise the error text it
        // compares against.
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { callbacks->call("runCallback", params); }), c.outcome);
    }
    // Only the three accepted runs reached the task, in table order, with "6" read as 6 and null
    // as 0.
    EXPECT_EQ(ranAs, (std::vector<int>{5, 6, 0}));
    // The callbacks survived every refusal: the next runs and the real last finish are heard.
    EXPECT_EQ(deliver(run, R"({"taskId":7})").string(), R"({"result":0,"data":{"success":true}})");
    EXPECT_EQ(ranAs, (std::vector<int>{5, 6, 0, 7}));
    EXPECT_EQ(
        Vorn::Test::outcomeOf([&] { deliver(finish, R"({"success":true,"taskId":7,"lastFinishCallback":true})"); }),
        "ok");
    EXPECT_FALSE(callbacks->remove(run));
    EXPECT_FALSE(callbacks->remove(finish));
}

// Owned as a ServiceProxy, the proxy still answers for TaskQueue through the host.
// dynamic_pointer_cast recovers the Proxy, and addTask works through it with both callbacks kept.
TEST_F(TasksProxyTest, IsAServiceProxyOwnedThroughItsBase)
{
    // Held as a plain ServiceProxy, as a locator or a plug-in keeps proxies: the base answers for
    // the host's service, and addTask still finds the proxy's own shared pointer through it.
    std::shared_ptr<Vorn::Platform::ServiceProxy> base = std::make_shared<Proxy>(host, callbacks);
    EXPECT_EQ(base->reference(), "TaskQueue");
    EXPECT_EQ(&base->caller(), &host);
    base->call("getInfo", "{}");
    EXPECT_EQ(host.calls.back(), "TaskQueue.getInfo {}");
    host.reply = [](const std::string&, const Vorn::Variant&) {
        return Vorn::Json::parse(R"({"id":4,"existingTask":false})");
    };
    const auto typed = std::dynamic_pointer_cast<Proxy>(base);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->addTask(task(), "q").id, 4);
    const auto [run, finish] = callbackIds();
    EXPECT_TRUE(callbacks->remove(run));
    EXPECT_TRUE(callbacks->remove(finish));
}

// A null reply reads as task -1 and state 0, and an empty object as 0 and 0. In the table, state
// 4, as a number or as text, is the only one that makes canceled() true. canceled() asks the host
// again through the proxy, so it sees the same reply.
TEST_F(TasksProxyTest, ReadsStatesAndDocuments)
{
    struct Case {
        const char* reply;
        int32_t id;
        int32_t state;
        bool canceled;
    };
    for (const Case& c : {Case{"null", -1, 0, false},
                          {"{}", 0, 0, false},
                          {R"({"taskID":7,"state":4})", 7, 4, true},
                          {R"({"taskID":7,"state":6})", 7, 6, false},
                          {R"({"taskID":7,"state":"4"})", 7, 4, true}}) {
        SCOPED_TRACE(c.reply);
        host.reply = [&c](const std::string&, const Vorn::Variant&) { return Vorn::Json::parse(c.reply); };
        const Vorn::Tasks::TaskRunInfo info = proxy->getTaskRunInfo(7);
        EXPECT_EQ(info.taskID, c.id);
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(Vorn::Platform::Proxy::Tasks::RunContextImpl(7, proxy).canceled(), c.canceled);
    }
    // The host answers the document itself; JSON text in a string is read too.
    host.reply = [](const std::string&, const Vorn::Variant&) { return Vorn::Variant(std::string(R"({"now":1})")); };
    EXPECT_EQ(proxy->getInfo(), R"({"now":1})");
    host.reply = [](const std::string&, const Vorn::Variant&) { return Vorn::Json::parse(R"([{"state":8}])"); };
    EXPECT_EQ(proxy->getTasksByTag(3, 8), R"([{"state":8}])");
    // getTasksByTag sends the tag and the state filter under "tag" and "states".
    EXPECT_EQ(host.calls.back(), R"(TaskQueue.getTasksByTag {"tag":3,"states":8})");
    host.reply = [](const std::string&, const Vorn::Variant&) { return Vorn::Json::parse(R"({"exists":true})"); };
    // queueExists reads the "exists" member of the reply.
    EXPECT_TRUE(proxy->queueExists("q"));
}

} // namespace
