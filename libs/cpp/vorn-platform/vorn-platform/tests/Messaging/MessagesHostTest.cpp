// The broker end to end in the host program: a signed plug-in is a message source and publishes
// through "Messages"; a python3-websockets subscriber on the broker's port receives its messages.
#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Date.h>

#include <csignal>
#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;

class MessagesHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Vorn::Test::runChild({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
            GTEST_SKIP() << "python3-websockets is not installed";
        }
        // The test host: it keeps the whole run in the boot log (no hand-over to the console), where
        // the broker's Notice lines are looked for.
        m_host.emplace(dir(), VORN_PLATFORM_TEST_HOST);
        m_host->configure("[messages]\nport=" + std::to_string(m_port) + "\n");
    }
    void install(const std::string& fixture) { m_host->install(fixture); }
    std::vector<std::string> host() const { return m_host->argv(); }
    std::string bootLog() const
    {
        return Vorn::Test::readFile(dir() / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    }
    std::vector<std::string> subscriber(const std::string& count) const
    {
        return {"/usr/bin/python3",
                (fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "broker_client.py").string(),
                "subscribe",
                std::to_string(m_port),
                "fixture.news",
                "[]",
                count};
    }
    fs::path dir() const { return m_temp.path(); }

    Vorn::Test::TempDir m_temp;
    int m_port = Vorn::Test::freeTcpPort();
    std::optional<VornPlatform::Test::HostFolder> m_host;
};

TEST_F(MessagesHostTest, PluginPublishesToASubscriber)
{
    install("plugin_messages");
    ChildProcess platform(host(), {"APP_ENV=tests"});
    ASSERT_TRUE(platform.waitForOutput("booted")) << platform.out();
    // Its stop handler comes after the boot: a signal before it ends the host at once.
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(platform, dir() / "data"));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return bootLog().find("Messaging broker started.") != std::string::npos; }))
        << bootLog();

    const auto run = Vorn::Test::runChild(subscriber("3"), {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("subscribed"), std::string::npos);
    EXPECT_NE(run.out.find(R"({"count":)"), std::string::npos) << run.out;

    platform.signal(SIGINT);
    const auto stopped = platform.wait();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    const std::string log = bootLog();
    EXPECT_NE(log.find("Starting messaging broker | port=" + std::to_string(m_port) + " | sources=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Messaging broker stopped."), std::string::npos) << log;
}

TEST_F(MessagesHostTest, PluginSubscribesThroughTheMessagingClient)
{
    install("plugin_messages");
    install("plugin_listener");
    fs::create_directories(dir() / "markers");
    ChildProcess platform(host(),
                          {"APP_ENV=tests", "VORN_PLUGIN_MARKER_DIR=" + (dir() / "markers").string(),
                           "VORN_TEST_BROKER_URL=ws://127.0.0.1:" + std::to_string(m_port) + "/platform/messages"});
    ASSERT_TRUE(platform.waitForOutput("booted")) << platform.out();
    // Its stop handler comes after the boot: a signal before it ends the host at once.
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(platform, dir() / "data"));
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(dir() / "markers" / "plugin_listener.received"); }))
        << bootLog();
    platform.signal(SIGINT);
    const auto stopped = platform.wait();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
}

TEST_F(MessagesHostTest, WithoutSourcesTheBrokerStaysDown)
{
    ChildProcess platform(host(), {"APP_ENV=tests"});
    ASSERT_TRUE(platform.waitForOutput("booted")) << platform.out();
    // Its stop handler comes after the boot: a signal before it ends the host at once.
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(platform, dir() / "data"));
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return bootLog().find("No MessagesSource service found. Messages will be disabled.") != std::string::npos;
    })) << bootLog();
    platform.signal(SIGINT);
    const auto stopped = platform.wait();
    EXPECT_EQ(stopped.exitCode, 0) << "signal " << stopped.signal << "\n" << stopped.out << stopped.err;
}

} // namespace
