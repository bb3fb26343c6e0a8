// End to end through the real host: a signed plug-in, once its service is started, logs into the
// platform log, changes its minimal level through the data store, writes the data store through a
// transaction of its locator's proxy and hears "DataStore.change" and the platform's state events
// on handlers attached through its locator's events proxy.
#include "PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <Vorn/Date.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

using namespace VornPlatform::Plugins::Test;
namespace fs = std::filesystem;

TEST(SharedStateBootTest, PluginWritesTheStoreAndHearsPlatformEvents)
{
    Vorn::Test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "plugins");
    fs::create_directories(dir / "markers");
    fs::copy_file(VORN_PLATFORM_TEST_HOST, dir / "VornPlatform");
    for (const char* suffix : {".so", ".so.sig"})
        fs::copy_file(pluginFixtures() / (std::string("plugin_state") + suffix),
                      dir / "plugins" / (std::string("plugin_state") + suffix));
    Vorn::Test::writeFile(dir / "platform.ini", "[platform]\ndataPath=" + (dir / "data").string() +
                                                    "\n[plugins.dll]\npath=" + (dir / "plugins").string() +
                                                    "\ntrustStore=" + buildTrustStore().string() + "\n");
    const fs::path events = dir / "markers" / "plugin_state.events";

    // The "Services" step starts the plug-in's service before the platform says it started; the
    // probe step then reads back what the plug-in wrote.
    Vorn::Test::ChildProcess host({(dir / "VornPlatform").string(), "app", "-c", (dir / "platform.ini").string()},
                                  {"VORN_PLUGIN_MARKER_DIR=" + (dir / "markers").string(), "PROBE_CALL=Platform.getMetrics"});
    ASSERT_TRUE(host.waitForOutput("Probe call: [")) << host.out();
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return Vorn::Test::readFile(events).find("state started") != std::string::npos; }))
        << Vorn::Test::readFile(events) << host.out();
    // Stopped only once the host listens for the signal.
    const fs::path bootLog = dir / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt");
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return Vorn::Test::readFile(bootLog).find("Console stop handler installed") != std::string::npos;
    }));
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(Vorn::Test::readFile(events),
              "trace off\ntrace on\npending written\nchange e2e.key\ncommitted written\nstate started\nstate stopping\n");
    // The plug-in's records reach the platform log with its context; the Trace record only once the
    // setting in the data store had raised the level.
    const std::string log = Vorn::Test::readFile(bootLog);
    EXPECT_NE(log.find("\t2000\tstate plug-in\tState: started"), std::string::npos) << log;
    EXPECT_NE(log.find("\t2000\tstate plug-in\tState: tracing"), std::string::npos) << log;
}

} // namespace
