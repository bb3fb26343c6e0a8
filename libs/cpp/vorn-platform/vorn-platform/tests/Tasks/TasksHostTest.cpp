// Tasks end to end in the host program: a signed plug-in queues work through the task-queue proxy
// and the real engine runs it: retries with back-off, repeats, cancellation of a waiting and of a
// running run, and a finished callback that queues another task. Ctrl+C then stops cleanly, also
// with a task of the bus still repeating, and after a client has tried to
// cancel one of the host's own tasks. The queues of the host and of its servers refuse the bus.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(TasksHostTest, PluginWorkRunsOnTheHostsQueues)
{
    Vorn::Test::TempDir temp;
    fs::create_directories(temp.path() / "markers");
    const VornPlatform::Test::HostFolder folder(temp.path(), VORN_PLATFORM_EXE, {"plugin_tasks"});
    folder.configure();
    Vorn::Test::ChildProcess platform(
        folder.argv(), {"VORN_PLUGIN_MARKER_DIR=" + (temp.path() / "markers").string(), "APP_ENV=tests"});
    ASSERT_TRUE(folder.waitUntilListening(platform));
    for (const char* marker :
         {".retried", ".repeated", ".cancelWaitingAnswered", ".cancelledWaiting", ".cancelledRunning", ".chained"}) {
        SCOPED_TRACE(marker);
        EXPECT_TRUE(Vorn::Test::waitFor(
            [&] { return fs::exists(temp.path() / "markers" / (std::string("plugin_tasks") + marker)); }));
    }
    platform.signal(SIGINT);
    const auto result = platform.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    for (const auto& entry : fs::directory_iterator(temp.path() / "markers")) {
        EXPECT_EQ(entry.path().filename().string().find(".error"), std::string::npos) << entry.path();
    }
}

TEST(TasksHostTest, BusTaskStillRepeatingAtStopEndsBeforeThePluginsGo)
{
    // Added over RPC on a queue of the bus, repeating at once, its run and its finish calling a
    // built-in service through the built-in plug-in.
    VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus","maxWorkers":4})") + "\n").find("\"result\":0"),
              std::string::npos);
    const std::string target = R"({"service":"MemCache","operation":"isKeySet","params":{"key":"k"}})";
    const std::string reply =
        host.rpc(R"(TaskQueue addTask {"queue":"bus","name":"spin","runOperation":)" + target +
                 R"(,"finishedOperation":)" + target + R"(,"options":{"executionPlan":{"repeatAfter":1}}})" + "\n");
    ASSERT_NE(reply.find("\"result\":0"), std::string::npos) << reply;

    platform->signal(SIGINT);
    const auto result = platform->wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("pure virtual"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(host.dataPath() / "VornPlatform.pid"));
}

TEST(TasksHostTest, ClientsRepeatingTasksEndAsTheStopBeginsNotAfterTheirServiceStopped)
{
    // Shipped settings. Eight tasks of a client repeating every 10 ms, each run reading the task
    // list: they ran on after the task queue service had stopped, each run an Error "Service is
    // not started", thousands of lines in a stop.
    VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus","maxWorkers":8})") + "\n").find("\"result\":0"),
              std::string::npos);
    for (int i = 0; i < 8; ++i) {
        const std::string reply = host.rpc(
            R"(TaskQueue addTask {"queue":"bus","name":"reader )" + std::to_string(i) +
            R"(","runOperation":{"service":"TaskQueue","operation":"getInfo","params":{}},"finishedOperation":null,)"
            R"("options":{"tag":7,"executionPlan":{"repeatAfter":10}}})"
            "\n");
        ASSERT_NE(reply.find("\"result\":0"), std::string::npos) << reply;
    }
    // Running: the list shows a run of the last under way.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return host.rpc("TaskQueue getTasksByTag {\"tag\":7,\"states\":2}\n").find("reader 7") != std::string::npos;
    }));

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto count = [](const std::string& text, const std::string& what) {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count(log, "Task run ended with an error"), 0u) << log.substr(0, 20000);
    // At most the runs under way as the stop began end early, once each.
    EXPECT_LE(count(log, "Task run ended early, as it was cancelled"), 8u) << log.substr(0, 20000);
    EXPECT_FALSE(fs::exists(host.dataPath() / "VornPlatform.pid"));
}

TEST(TasksHostTest, HostsOwnTaskCannotBeCancelledOverRpc)
{
    // Task 1 is the data store's, running for the platform's whole life.
    VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    const auto asked = std::chrono::steady_clock::now();
    const std::string refused = host.rpc(std::string(R"(TaskQueue cancelTask {"taskID":1})") + "\n");
    EXPECT_NE(refused.find("Only tasks added through the task queue service can be cancelled | taskID=1"),
              std::string::npos)
        << refused;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));

    // The connection of a client that has left is a task of the host's that has ended, kept a while
    // for the views: nothing of it runs, so cancelTaskAsync answers true, as for an unknown task.
    int ended = -1;
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        const std::string reply = host.rpc("TaskQueue getInfo {}\n");
        const Vorn::Variant info = Vorn::Json::parse(reply.substr(reply.find('\n') + 1))["data"];
        if (!info.isMap() || !info["queues"].contains("platform/apiConnections"))
            return false;
        for (const auto& run : info["queues"]["platform/apiConnections"]) {
            if (static_cast<int>(run.value()["state"]) == 8)
                ended = static_cast<int>(run.value()["task"]["id"]);
        }
        return ended != -1;
    }));
    for (const char* operation : {"cancelTaskAsync", "cancelTask"}) {
        SCOPED_TRACE(operation);
        const std::string reply =
            host.rpc(std::string("TaskQueue ") + operation + " {\"taskID\":" + std::to_string(ended) + "}\n");
        EXPECT_NE(
            reply.find(std::string(operation) == "cancelTask" ? R"({"result":0})" : R"({"result":0,"data":true})"),
            std::string::npos)
            << reply;
    }

    // A task of the bus, repeating on a queue of its own, is still cancelled through the service.
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus"})") + "\n").find("\"result\":0"),
              std::string::npos);
    const std::string target = R"({"service":"MemCache","operation":"isKeySet","params":{"key":"k"}})";
    const std::string added =
        host.rpc(R"(TaskQueue addTask {"queue":"bus","name":"spin","runOperation":)" + target +
                 R"(,"finishedOperation":null,"options":{"executionPlan":{"repeatAfter":1}}})" + "\n");
    ASSERT_NE(added.find("\"result\":0"), std::string::npos) << added;
    // The reply follows the server's version line.
    const int id = static_cast<int>(Vorn::Json::parse(added.substr(added.find('\n') + 1))["data"]["id"]);
    const std::string cancelled = host.rpc("TaskQueue cancelTask {\"taskID\":" + std::to_string(id) + "}\n");
    EXPECT_NE(cancelled.find("\"result\":0"), std::string::npos) << cancelled;
    const std::string info = host.rpc("TaskQueue getTaskRunInfo {\"taskID\":" + std::to_string(id) + "}\n");
    // Nothing of it waits or runs any more: gone, or its last run ended.
    const Vorn::Variant run = Vorn::Json::parse(info.substr(info.find('\n') + 1))["data"];
    EXPECT_TRUE(run.isNull() || static_cast<int>(run["state"]) >= 8) << info;

    platform->signal(SIGINT);
    const auto result = platform->wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    EXPECT_FALSE(fs::exists(host.dataPath() / "VornPlatform.pid"));
}

TEST(TasksHostTest, QueuesOfTheHostAndItsServersAreClosedToPlugins)
{
    // Default limits. A plug-in (plugin_good relays through its own service caller) goes for the
    // queues of the host, of a built-in service and of another plug-in's HTTP server.
    VornPlatform::Plugins::Test::PluginHost host({"plugin_good", "plugin_http"}, "[taskQueues.queues.reports]\n");
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    const auto viaPlugin = [&](const std::string& operation, const std::string& params) {
        return host.rpc(R"(Good call {"service":"TaskQueue","operation":")" + operation + R"(","params":)" + params +
                        "}\n");
    };
    // Nor may it make one of their names before its owner does, which would start on a queue
    // with the plug-in's worker limit and tasks.
    for (const std::string queue :
         {"Web Connections", "Other Connections", "platform/later", "messagingClientConnections"}) {
        SCOPED_TRACE(queue);
        const std::string reply = viaPlugin("addQueue", R"({"name":")" + queue + R"(","maxWorkers":1})");
        EXPECT_NE(
            reply.find("The queue name belongs to the host: the bus may not make a queue of that name | name=" + queue),
            std::string::npos)
            << reply;
    }
    ASSERT_NE(host.rpc("Web open {}\n").find("\"port\""), std::string::npos);
    const auto longTask = [](const std::string& queue) {
        return R"({"queue":")" + queue +
               R"(","name":"hog","runOperation":{"service":"Good","operation":"sleep","params":{"ms":600000}},)"
               R"("finishedOperation":null,"options":{}})";
    };
    for (const std::string queue : {"messagingClientConnections", "Web Connections", "platform/services",
                                    "platform/apiConnections", "platform/apiHttpConnections"}) {
        SCOPED_TRACE(queue);
        for (const auto& [operation, params] :
             std::vector<std::pair<std::string, std::string>>{{"removeQueueAsync", R"({"name":")" + queue + "\"}"},
                                                              {"removeQueue", R"({"name":")" + queue + "\"}"},
                                                              {"emptyQueue", R"({"queue":")" + queue + "\"}"},
                                                              {"addTask", longTask(queue)}}) {
            const std::string reply = viaPlugin(operation, params);
            EXPECT_NE(reply.find("The queue belongs to the host: the bus may not add tasks to it, empty or remove it "
                                 "| name=" +
                                 queue),
                      std::string::npos)
                << operation << ": " << reply;
        }
    }
    // A queue configured for the plug-ins takes their work.
    EXPECT_NE(viaPlugin("addTask",
                        R"({"queue":"reports","name":"echo","runOperation":{"service":"Good","operation":"echo",)"
                        R"("params":{}},"finishedOperation":null,"options":{}})")
                  .find("\"existingTask\":false"),
              std::string::npos);

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    EXPECT_LT(took, std::chrono::seconds(20)) << log;
}

TEST(TasksHostTest, BusCallGivenUpAtStopIsNotWaitedForAgain)
{
    // Default limits, with the broker running (a plug-in is a source of messages). A finish of a
    // bus task calls an operation that sleeps 600 s: the "Tasks" step waits for it up to its
    // limit, and no later step waits for it again. The broker's stop, which ends the broker's own
    // task, waited for that finish to return while finishes ran on the engine's thread.
    const int brokerPort = Vorn::Test::freeTcpPort();
    VornPlatform::Plugins::Test::PluginHost host({"plugin_good", "plugin_messages"},
                                                 "[messages]\nport=" + std::to_string(brokerPort) + "\n");
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::runChild(
                   {"/usr/bin/socat", "-u", "/dev/null", "TCP:127.0.0.1:" + std::to_string(brokerPort)})
                   .exitCode == 0;
    })) << platform->out();
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus"})") + "\n").find("\"result\":0"),
              std::string::npos);
    const std::string added =
        host.rpc(R"(TaskQueue addTask {"queue":"bus","name":"slow finish","options":{},)"
                 R"("runOperation":{"service":"Good","operation":"echo","params":{}},)"
                 R"("finishedOperation":{"service":"Good","operation":"sleep","params":{"ms":600000}}})"
                 "\n");
    ASSERT_NE(added.find("\"result\":0"), std::string::npos) << added;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The finish counts as part of its run: the step's wait for the queues names it.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Tasks still running at stop, the stop goes on without them\t)"
                                                  R"([^\t]*BootStepTasks\.cpp\(\d+\)\tbus: slow finish)")))
        << log;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    for (const char* waitedAgain :
         {"Waiting for plugin calls to end", "Task engine did not stop in time", "ThreadManager: threads still busy"}) {
        EXPECT_EQ(log.find(waitedAgain), std::string::npos) << waitedAgain << "\n" << log;
    }
    // The Tasks step's wait of 10 s, with room for one more wait of 10 s seen once under load:
    // well inside the service unit's 60 s either way.
    EXPECT_LT(took, std::chrono::seconds(25)) << log;
}

TEST(TasksHostTest, ANumberBeyond32BitsIsRefusedNotTakenForAnotherTask)
{
    // Shipped settings. 2^32 + N was read as task N: cancelTaskAsync cancelled it.
    VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus"})") + "\n").find("\"result\":0"),
              std::string::npos);
    // Waiting an hour for its run.
    const std::string added = host.rpc(
        R"(TaskQueue addTask {"queue":"bus","name":"later","runOperation":{"service":"MemCache",)"
        R"("operation":"isKeySet","params":{"key":"k"}},"finishedOperation":null,"options":{},"delay":3600000})"
        "\n");
    ASSERT_NE(added.find("\"result\":0"), std::string::npos) << added;
    // The reply follows the server's version line.
    const int64_t id = static_cast<int>(Vorn::Json::parse(added.substr(added.find('\n') + 1))["data"]["id"]);
    const std::string beyond = std::to_string(id + (1LL << 32));
    for (const char* operation : {"cancelTaskAsync", "cancelTask", "getTaskRunInfo"}) {
        SCOPED_TRACE(operation);
        const std::string reply = host.rpc(std::string("TaskQueue ") + operation + R"( {"taskID":)" + beyond + "}\n");
        EXPECT_NE(reply.find(R"({"result":1359,"errMsg":"Invalid parameter | parameter=taskID | expected=an integer )"
                             R"(from -2147483648 to 2147483647 | got=)" +
                             beyond + R"(","errRef":"invalidOperation")"),
                  std::string::npos)
            << reply;
    }
    const std::string info = host.rpc("TaskQueue getTaskRunInfo {\"taskID\":" + std::to_string(id) + "}\n");
    EXPECT_EQ(info.substr(info.find('\n') + 1),
              R"({"result":0,"data":{"taskID":)" + std::to_string(id) + R"(,"state":1}})" + "\n");

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

} // namespace
