// Tasks end to end in the host program: a signed plug-in queues work through the task-queue proxy
// and the real engine runs it: retries with back-off, repeats, cancellation of a waiting and of a
// running run, and a finished callback that queues another task. Ctrl+C then stops cleanly, also
// with a task of the bus still repeating on the host's own queue.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(TasksHostTest, PluginWorkRunsOnTheHostsQueues)
{
    Vorn::Test::TempDir temp;
    fs::create_directories(temp.path() / "plugins");
    fs::create_directories(temp.path() / "markers");
    fs::copy_file(VORN_PLATFORM_EXE, temp.path() / "VornPlatform");
    const fs::path fixtures = VornPlatform::Plugins::Test::pluginFixtures();
    for (const char* file : {"plugin_tasks.so", "plugin_tasks.so.sig"}) {
        fs::copy_file(fixtures / file, temp.path() / "plugins" / file);
    }
    Vorn::Test::writeFile(temp.path() / "platform.ini",
                          "[platform]\ndataPath=" + (temp.path() / "data").string() + "\n[plugins.dll]\npath=" +
                              (temp.path() / "plugins").string() + "\ntrustStore=" +
                              VornPlatform::Plugins::Test::buildTrustStore().string() + "\n");
    Vorn::Test::ChildProcess platform({(temp.path() / "VornPlatform").string(), "app", "-c",
                                       (temp.path() / "platform.ini").string()},
                                      {"VORN_PLUGIN_MARKER_DIR=" + (temp.path() / "markers").string(), "APP_ENV=tests"});
    ASSERT_TRUE(platform.waitForOutput("booted")) << platform.out();
    for (const char* marker : {".retried", ".repeated", ".cancelWaitingAnswered", ".cancelledWaiting",
                               ".cancelledRunning", ".chained"}) {
        SCOPED_TRACE(marker);
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(temp.path() / "markers" / (std::string("plugin_tasks") + marker)); }));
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
    ASSERT_TRUE(platform->waitForOutput("Console stop handler installed")) << platform->out();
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

} // namespace
