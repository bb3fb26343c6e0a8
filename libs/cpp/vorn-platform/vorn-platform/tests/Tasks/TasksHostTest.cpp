// Tasks end to end in the host program: a signed plug-in queues work through the task-queue proxy
// and the real engine runs it: retries with back-off, repeats, cancellation of a waiting and of a
// running run, and a finished callback that queues another task. Ctrl+C then stops cleanly, also
// with a task of the bus still repeating on the host's own queue, and after a client has tried to
// cancel one of the host's own tasks.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <chrono>
#include <csignal>
#include <filesystem>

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
    // Added over RPC on the queue the stop does not wait for, repeating at once, its run and its
    // finish calling a built-in service through the built-in plug-in.
    VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    const std::string target = R"({"service":"MemCache","operation":"isKeySet","params":{"key":"k"}})";
    const std::string reply =
        host.rpc(R"(TaskQueue addTask {"queue":"platform/services","name":"spin","runOperation":)" + target +
                 R"(,"finishedOperation":)" + target + R"(,"options":{"executionPlan":{"repeatAfter":1}}})" + "\n");
    ASSERT_NE(reply.find("\"result\":0"), std::string::npos) << reply;

    platform->signal(SIGINT);
    const auto result = platform->wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("pure virtual"), std::string::npos) << result.err;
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

} // namespace
