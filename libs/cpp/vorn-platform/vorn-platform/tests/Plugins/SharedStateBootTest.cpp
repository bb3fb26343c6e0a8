// End to end through the real host: a signed plug-in, once its service is started, logs into the
// platform log, changes its minimal level through the data store, writes the data store through a
// transaction of its locator's proxy and hears "DataStore.change" and the platform's state events
// on handlers attached through its locator's events proxy.
#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Date.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;

TEST(SharedStateBootTest, PluginWritesTheStoreAndHearsPlatformEvents)
{
    Vorn::Test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "markers");
    const VornPlatform::Test::HostFolder folder(dir, VORN_PLATFORM_TEST_HOST, {"plugin_state"});
    folder.configure();
    const fs::path events = dir / "markers" / "plugin_state.events";

    // The "Services" step starts the plug-in's service before the platform says it started; the
    // probe step then reads back what the plug-in wrote.
    Vorn::Test::ChildProcess host(
        folder.argv(), {"VORN_PLUGIN_MARKER_DIR=" + (dir / "markers").string(), "PROBE_CALL=Platform.getMetrics"});
    ASSERT_TRUE(host.waitForOutput("Probe call: [")) << host.out();
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(events).find("state started") != std::string::npos;
    })) << Vorn::Test::readFile(events)
        << host.out();
    // Stopped only once the host listens for the signal.
    ASSERT_TRUE(folder.waitUntilListening(host));
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(
        Vorn::Test::readFile(events),
        "trace off\ntrace on\npending written\nchange e2e.key\ncommitted written\nstate started\nstate stopping\n");
    // The plug-in's records reach the platform log with its context; the Trace record only once the
    // setting in the data store had raised the level.
    const std::string log = Vorn::Test::readFile(dir / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    EXPECT_NE(log.find("\t2000\tstate plug-in\tState: started"), std::string::npos) << log;
    EXPECT_NE(log.find("\t2000\tstate plug-in\tState: tracing"), std::string::npos) << log;
}

TEST(SharedStateBootTest, TheLogGoesToTheLogWriterAfterTheBoot)
{
    Vorn::Test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "markers");
    const VornPlatform::Test::HostFolder folder(dir, VORN_PLATFORM_TEST_HOST, {"plugin_state"});
    folder.configure();
    Vorn::Test::ChildProcess host(folder.argv(), {"VORN_PLUGIN_MARKER_DIR=" + (dir / "markers").string(),
                                                  "PROBE_LOG_HANDOVER=1", "PROBE_CALL=Platform.getMetrics"});
    ASSERT_TRUE(host.waitForOutput("Probe call: [")) << host.out();
    const fs::path written = dir / "markers" / "plugin_state.log";
    // The plug-in's records, with its subsystem and context; the Trace one once it raised the level.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(written).find(R"("message":"State: tracing")") != std::string::npos;
    })) << Vorn::Test::readFile(written);
    const std::string batches = Vorn::Test::readFile(written);
    // The writer writes each batch back in its own key order.
    // A plug-in's record names the plug-in's own source file and line.
    EXPECT_TRUE(std::regex_search(
        batches,
        std::regex(
            R"(\{"context":"state plug-in","data":"","dataType":0,"filename":"[^"]*state_plugin\.cpp","level":3,"line":[1-9]\d*,"message":"State: started","subsystem":2000)")))
        << batches;
    host.signal(SIGINT);
    host.wait();
    const fs::path bootLog = dir / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt");
    const std::string log = Vorn::Test::readFile(dir / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    const auto end = log.find("===== End of the boot log. Switching to the standard log. =====");
    const auto shutdown = log.find("===== Start of the shutdown log =====");
    ASSERT_NE(end, std::string::npos) << log;
    ASSERT_NE(shutdown, std::string::npos) << log;
    EXPECT_EQ(log.find("State: started"), std::string::npos) << log;
}

} // namespace
