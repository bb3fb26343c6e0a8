// The API boot step in the real host: a signed plug-in's service called over the RPC API (socat)
// and the debug HTTP API (curl), the ports in the boot log, the debug switch and the defaults
// that keep both servers on loopback.
#include "support/HostFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Date.h>
#include <Vorn/Net/Socket/PassiveSocket.h>

#include <csignal>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;
using Vorn::Test::runChild;

class ApiBootTest : public ::testing::Test {
protected:
    /// Boots the host with the [server] section given and waits until it runs.
    std::unique_ptr<ChildProcess> boot(const std::string& server, const std::vector<std::string>& env = {})
    {
        m_host.configure("[server]\n" + server);
        auto host = std::make_unique<ChildProcess>(m_host.argv(), env);
        EXPECT_TRUE(m_host.waitUntilListening(*host));
        return host;
    }
    void shutDown(ChildProcess& host)
    {
        host.signal(SIGINT);
        const auto result = host.wait();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    }
    std::string bootLog() const
    {
        return Vorn::Test::readFile(dir() / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    }
    /// The port of the "<server> started | port=N" line, or 0.
    int loggedPort(const std::string& server) const
    {
        std::smatch match;
        const std::string log = bootLog();
        return std::regex_search(log, match, std::regex(server + " started \\| port=(\\d+)")) ? std::stoi(match[1]) : 0;
    }
    fs::path dir() const { return m_temp.path(); }

private:
    Vorn::Test::TempDir m_temp;
    VornPlatform::Test::HostFolder m_host{m_temp.path(), VORN_PLATFORM_EXE, {"plugin_good"}};
};

TEST_F(ApiBootTest, PluginServiceAnswersOverBothApis)
{
    const int rpcPort = Vorn::Test::freeTcpPort();
    // When 8070 is taken (here or by anyone), the debug API takes the next free port up to 8080.
    Vorn::Net::Socket::PassiveSocket occupied;
    try {
        occupied.listen(8070);
    } catch (const std::exception&) {
    }
    auto host = boot("port=" + std::to_string(rpcPort) + "\nhttpEnabled=1\n");
    EXPECT_EQ(loggedPort("API RPC Server"), rpcPort) << bootLog();
    const int httpPort = loggedPort("API HTTP Server");
    EXPECT_GT(httpPort, 8070) << bootLog();
    EXPECT_LE(httpPort, 8080);
    // Said on the console: a client of port 8070 would reach another program.
    EXPECT_NE(
        host->out().find("WARNING  | Platform     |  | API HTTP Server port is in use; it listens on another port "
                         "| inUse=8070 | port=" +
                         std::to_string(httpPort)),
        std::string::npos)
        << host->out();

    const auto rpc =
        runChild({"/usr/bin/socat", "-t", "10", "-", "TCP:127.0.0.1:" + std::to_string(rpcPort)}, {},
                 "Good echo {\"x\":1}\r\nGood call {\"service\":\"Good\",\"operation\":\"echo\",\"params\":[2]}\n");
    EXPECT_EQ(rpc.out, "{\"version\":\"1.0.0\"}\n{\"result\":0,\"data\":{\"x\":1}}\n{\"result\":0,\"data\":[2]}\n")
        << rpc.err;
    const auto http =
        runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                  "-d", "{\"y\":2}", "http://127.0.0.1:" + std::to_string(httpPort) + "/Good/echo"});
    EXPECT_EQ(http.out, "{\"y\":2}") << http.err;
    shutDown(*host);
    EXPECT_EQ(bootLog().find("accepts connections from other hosts"), std::string::npos);
}

TEST_F(ApiBootTest, DebugSwitchStartsTheHttpApiButKeepsLoopback)
{
    struct Case {
        std::string name;
        std::string server;
        bool httpStarted;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"switch alone", "", true, {}},
        {"switch with the API off in the file", "httpEnabled=0\n", false, {}},
        {"explicitly widened",
         "httpEnabled=1\nrpcLocalhostOnly=0\nhttpLocalhostOnly=0\n",
         true,
         {"API RPC Server accepts connections from other hosts",
          "API HTTP Server accepts connections from other hosts"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir() / "data");
        auto host = boot(c.server, {"pendra_debug=1"});
        EXPECT_NE(loggedPort("API RPC Server"), 0) << bootLog();
        EXPECT_EQ(loggedPort("API HTTP Server") != 0, c.httpStarted) << bootLog();
        shutDown(*host);
        const std::string log = bootLog();
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = log.find("accepts connections from other hosts", at)) != std::string::npos;
             ++at) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings.size()) << log;
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(log.find(warning), std::string::npos) << log;
        }
    }
}

} // namespace
