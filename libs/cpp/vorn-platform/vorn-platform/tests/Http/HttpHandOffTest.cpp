// End to end through the real host: a signed plug-in opens an HTTP server through
// "HttpServerManager" and answers its requests through the hand-off sockets; curl is the client.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <Vorn/Json/Reader.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <regex>

namespace {

using namespace VornPlatform::Plugins::Test;
namespace fs = std::filesystem;

class HttpHandOffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir() / "plugins");
        fs::copy_file(VORN_PLATFORM_TEST_HOST, dir() / "VornPlatform");
        for (const char* suffix : {".so", ".so.sig"}) {
            fs::copy_file(pluginFixtures() / (std::string("plugin_http") + suffix),
                          dir() / "plugins" / (std::string("plugin_http") + suffix));
        }
        Vorn::Test::writeFile(dir() / "platform.ini", "[platform]\ndataPath=" + (dir() / "data").string() +
                                                          "\n[plugins.dll]\npath=" + (dir() / "plugins").string() +
                                                          "\ntrustStore=" + buildTrustStore().string() + "\n");
        host = std::make_unique<Vorn::Test::ChildProcess>(
            std::vector<std::string>{(dir() / "VornPlatform").string(), "app", "-c", (dir() / "platform.ini").string()},
            std::vector<std::string>{"PROBE_CALL=Web.open"});
        ASSERT_TRUE(host->waitForOutput("Probe call: {\"port\":")) << host->out();
        std::smatch found;
        const std::string out = host->out();
        ASSERT_TRUE(std::regex_search(out, found, std::regex(R"(Probe call: \{"port":(\d+)\})")));
        port = std::stoi(found[1]);
    }
    void TearDown() override
    {
        if (host) {
            host->signal(SIGINT);
            host->wait();
        }
    }
    fs::path dir() const { return m_dir.path(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // "body status" of one curl call.
    std::string curl(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Vorn::Test::runChild(argv).out;
    }

    Vorn::Test::TempDir m_dir;
    std::unique_ptr<Vorn::Test::ChildProcess> host;
    int port = 0;
};

} // namespace

TEST_F(HttpHandOffTest, RequestsReachThePluginAndItsAnswerTheClient)
{
    EXPECT_EQ(curl({url("/hello?x=1")}), "GET /hello?x=1  200");
    EXPECT_EQ(curl({"--data-binary", "posted body", url("/echo")}), "POST /echo posted body 200");
    // Keep-alive: two requests on one connection.
    EXPECT_EQ(curl({url("/one"), url("/two")}), "GET /one  200GET /two  200");
    const std::string big(1 << 20, 'b');
    Vorn::Test::writeFile(dir() / "big.bin", big);
    EXPECT_EQ(curl({"--data-binary", "@" + (dir() / "big.bin").string(), url("/big")}), "POST /big " + big + " 200");
    EXPECT_EQ(curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "chunked body", url("/chunked")}),
              "POST /chunked chunked body 200");
    // Two clients at once get sockets of their own.
    auto first = std::async(std::launch::async, [&] { return curl({"--data-binary", "first", url("/a")}); });
    auto second = std::async(std::launch::async, [&] { return curl({"--data-binary", "second", url("/b")}); });
    EXPECT_EQ(first.get(), "POST /a first 200");
    EXPECT_EQ(second.get(), "POST /b second 200");
}

TEST_F(HttpHandOffTest, FailingPluginsAnswerGatewayErrors)
{
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({url("/throw")}), " 502");
    EXPECT_EQ(curl({url("/hang")}), " 504");
    EXPECT_EQ(curl({"--data-binary", "x", url("/hang")}), " 504");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
}
