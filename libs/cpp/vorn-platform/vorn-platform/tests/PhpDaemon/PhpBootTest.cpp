// PHP plug-ins in the real host with php-cli: the sample PHP plug-in registers, a C++ plug-in
// calls a PHP operation, a PHP operation calls back over the RPC API, and a failing PHP check
// ends the boot.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <Vorn/Date.h>
#include <Vorn/Strings.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;
using Vorn::Test::runChild;

class PhpBootTest : public ::testing::Test {
protected:
    PhpBootTest()
    {
        fs::create_directories(dir() / "plugins");
        fs::copy_file(VORN_PLATFORM_EXE, dir() / "VornPlatform");
        const fs::path fixtures = VornPlatform::Plugins::Test::pluginFixtures();
        fs::copy_file(fixtures / "plugin_good.so", dir() / "plugins" / "plugin_good.so");
        fs::copy_file(fixtures / "plugin_good.so.sig", dir() / "plugins" / "plugin_good.so.sig");
    }

    void writeConfig(const std::string& phpExtra, const std::string& workerScript = "/usr/bin/php")
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        Vorn::Test::writeFile(
            dir() / "platform.ini",
            "[platform]\ndataPath=" + (dir() / "data").string() + "\n[plugins.dll]\npath=" +
                (dir() / "plugins").string() + "\ntrustStore=" + VornPlatform::Plugins::Test::buildTrustStore().string() +
                "\n[server]\nport=" + std::to_string(m_rpcPort) +
                "\n[plugins.php]\nphpDaemonWorkerScript=" + workerScript + "\nphpDaemonWorkerParams=\"" +
                (bin / "php" / "worker.php").string() + "\"\nmaxWorkers=4\n" + phpExtra +
                "\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (bin / "php-plugins").string() + m_extraPhpPlugins + "\n");
    }
    std::vector<std::string> argv() const
    {
        return {(dir() / "VornPlatform").string(), "app", "-c", (dir() / "platform.ini").string()};
    }
    std::string bootLog() const
    {
        return Vorn::Test::readFile(dir() / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    }
    std::string rpc(const std::string& input) const
    {
        return runChild({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {}, input).out;
    }
    fs::path dir() const { return m_temp.path(); }

    int m_rpcPort = Vorn::Test::freeTcpPort();
    std::string m_extraPhpPlugins; ///< ":folder" of further PHP plug-ins, or empty

private:
    Vorn::Test::TempDir m_temp;
};

TEST_F(PhpBootTest, PhpServicesJoinTheBusBothWays)
{
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return (host.out() + bootLog()).find("Console stop handler installed") != std::string::npos; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << host.out() << bootLog();
    EXPECT_NE(bootLog().find("Plugin registered | name=PhpServices"), std::string::npos) << bootLog();
    EXPECT_NE(bootLog().find("ref=Greeter | interfaces=Greeter | desc=Sample PHP service"), std::string::npos);

    const std::string replies =
        rpc("Good call {\"service\":\"Greeter\",\"operation\":\"hello\",\"params\":{\"name\":\"Ada\"}}\n"
            "Greeter relay {\"service\":\"Good\",\"operation\":\"echo\",\"params\":[3]}\n"
            "Greeter hello {}\n"
            "PhpDaemon getMetrics {}\n");
    const std::vector<std::string> lines = Vorn::explode(replies, "\n");
    ASSERT_GE(lines.size(), 5u) << replies;
    EXPECT_EQ(lines[1].rfind(R"({"result":0,"data":{"greeting":"Hello, Ada!","pid":)", 0), 0u) << replies;
    EXPECT_EQ(lines[2], R"({"result":0,"data":[3]})");
    EXPECT_EQ(lines[3], R"({"result":1359,"errMsg":"The parameter \"name\" is missing","errRef":"invalidParams",)"
                        R"("data":null,"service":"Greeter","operation":"hello"})");
    EXPECT_EQ(lines[4].rfind(R"({"result":0,"data":{"/PhpWorkers":{"workers":[{"processId":)", 0), 0u) << replies;

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(PhpBootTest, FailingPhpCheckEndsTheBoot)
{
    writeConfig("phpCliScript=/bin/false\nphpCliCheckFailureMessage=PHP is not usable");
    const auto result = runChild(argv());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("Application failed to start.\n\nError: PHP is not usable | error=Process returned with "
                              "non-zero exit code. | exitCode=1 | output="),
              std::string::npos)
        << result.out;
}

TEST_F(PhpBootTest, WorkerScriptAndCheckScriptDecideWhetherPhpRuns)
{
    struct Case {
        const char* name;
        std::string workerScript;
        std::string extra;
        bool phpRuns;
    };
    const Case cases[] = {
        // No worker script: the pool stays idle and the boot goes on without PHP services.
        {"disabled", "", "", false},
        // A check script that does not exist is skipped, not a failed boot.
        {"missing check", "/usr/bin/php", "phpCliScript=" + (dir() / "no-such-check").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.extra, c.workerScript);
        fs::remove_all(dir() / "data");
        ChildProcess host(argv());
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] { return (host.out() + bootLog()).find("Console stop handler installed") != std::string::npos; },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << host.out() << bootLog();
        EXPECT_EQ(bootLog().find("Plugin registered | name=PhpServices") != std::string::npos, c.phpRuns) << bootLog();
        const std::string reply = rpc("Greeter hello {\"name\":\"Ada\"}\n");
        EXPECT_EQ(reply.find("Hello, Ada!") != std::string::npos, c.phpRuns) << reply;
        host.signal(SIGINT);
        const auto result = host.wait();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    }
}

TEST_F(PhpBootTest, StopGivesALingeringWorkerTheConfiguredTime)
{
    // A PHP plug-in whose worker, told to stop, lingers far longer than the stop may take: its
    // shutdown function sleeps. The pool kills it when the configured time is used up.
    const fs::path marker = dir() / "lingering";
    fs::create_directories(dir() / "php-extra" / "lingerer");
    Vorn::Test::writeFile(dir() / "php-extra" / "lingerer" / "plugin.php",
                          "<?php\ndeclare(strict_types=1);\n"
                          "final class LingererService extends \\Vorn\\Platform\\Plugin\\Service {\n"
                          "  public function reference(): string { return 'Lingerer'; }\n"
                          "  public function operations(): array { return ['ping']; }\n"
                          "  public function interfaces(): array { return ['Lingerer']; }\n"
                          "  public function description(): string { return 'Lingers at exit'; }\n"
                          "  public function ping(mixed $params): int {\n"
                          "    register_shutdown_function(function () { file_put_contents('" +
                              marker.string() +
                              "', 'x'); sleep(120); });\n"
                              "    return 1;\n  }\n"
                              "}\n$manager->register(new LingererService());\n");
    m_extraPhpPlugins = ":" + (dir() / "php-extra").string();
    // 2500 ms are two whole seconds: the lingering worker is killed one second into the pool's
    // stop, well before its own stop time-out (5 s) or the default stopTimeout would end it.
    writeConfig("stopTimeout=2500");
    ChildProcess host(argv());
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return (host.out() + bootLog()).find("Console stop handler installed") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << host.out() << bootLog();
    const std::string reply = rpc("Lingerer ping {}\n");
    ASSERT_NE(reply.find(R"({"result":0,"data":1})"), std::string::npos) << reply;

    const auto stopping = std::chrono::steady_clock::now();
    host.signal(SIGINT);
    const auto result = host.wait(std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(marker)) << "the worker was not told to stop";
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(4)) << result.out;
}

} // namespace
