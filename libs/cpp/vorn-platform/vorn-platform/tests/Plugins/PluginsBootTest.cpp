// The boot step "Plugins" in the host program run as a child: a signed plug-in is loaded and
// registered, and each bad plug-in aborts the boot; the refused ones without running any code. At
// stop, a call still running in a plug-in holds the unloading only up to the configured limit.
#include "PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Date.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace VornPlatform::Plugins::Test;
using Vorn::Test::ChildProcess;
using Vorn::Test::runChild;
namespace fs = std::filesystem;

/// Signs the file with a code-signing certificate of a CA made on the spot, which nobody trusts.
void signWithUntrustedCa(const fs::path& file)
{
    Vorn::Test::TempDir ca;
    const std::string dir = ca.path().string();
    Vorn::Test::writeFile(ca.path() / "signer.ext",
                          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=codeSigning\n");
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/bin/openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir + "/ca.key",
         "-out",
         dir + "/ca.pem",
         "-subj",
         "/CN=Somebody Else's CA",
         "-days",
         "2",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/signer.key", "-out", dir + "/signer.csr", "-subj", "/CN=Somebody Else"},
        {"/usr/bin/openssl", "x509", "-req", "-in", dir + "/signer.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", dir + "/signer.ext", "-out",
         dir + "/signer.pem"},
        {"/usr/bin/openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-nosmimecap", "-signer",
         dir + "/signer.pem", "-inkey", dir + "/signer.key", "-in", file.string(), "-out", file.string() + ".sig"},
    };
    for (const auto& command : commands) {
        const auto result = runChild(command);
        ASSERT_EQ(result.exitCode, 0) << command[1] << ": " << result.err;
    }
}

class PluginsBootTest : public ::testing::Test {
protected:
    PluginsBootTest()
    {
        fs::create_directories(markers());
        m_host.configure();
    }

    /// Copies a fixture of the build (with its signature) into the plug-in folder under a name.
    fs::path install(const std::string& fixture, const std::string& as) { return m_host.install(fixture, as); }
    std::vector<std::string> argv() const { return m_host.argv(); }
    std::vector<std::string> env() const { return {"VORN_PLUGIN_MARKER_DIR=" + markers().string()}; }
    std::vector<std::string> markerFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(markers())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string bootLog() const { return Vorn::Test::readBootLogs(dir() / "data"); }
    fs::path dir() const { return m_temp.path(); }
    fs::path plugins() const { return m_host.plugins(); }
    fs::path markers() const { return dir() / "markers"; }

private:
    Vorn::Test::TempDir m_temp;
    // A copy of the host (with the probe step) in its own folder: its own single-instance lock.
    VornPlatform::Test::HostFolder m_host{m_temp.path(), VORN_PLATFORM_TEST_HOST};
};

TEST_F(PluginsBootTest, SignedPluginIsRegisteredAndUnloadedAtStop)
{
    install("plugin_good", "plugin_good.so");
    // Debug records stay in the log after the boot, so the unloading shows in the shutdown log.
    std::vector<std::string> environment = env();
    environment.push_back("PROBE_SET_KEY=services.PlatformLog.minimalLevel=4");
    ChildProcess host(argv(), environment);
    ASSERT_TRUE(host.waitForOutput("booted")) << host.out();
    EXPECT_TRUE(VornPlatform::Test::waitUntilListening(host, dir() / "data"));
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    const std::string log = bootLog();
    EXPECT_NE(log.find("Plugin registered | name=VORN Platform Built-in Services"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin registered | name=plugin_good"), std::string::npos) << log;
    EXPECT_NE(log.find("ref=Good | interfaces=Echo | desc="), std::string::npos) << log;
    // The built-in services are listed in their fixed order.
    std::size_t previous = 0;
    for (const char* reference : {"Messages", "TaskQueue", "PlatformEvents", "PhpDaemon", "DataStore", "Plugins"}) {
        const std::size_t at = log.find(std::string("ref=") + reference + " |");
        ASSERT_NE(at, std::string::npos) << reference << "\n" << log;
        EXPECT_GT(at, previous) << reference;
        previous = at;
    }
    EXPECT_LT(log.find("Unloading plugin | name=plugin_good"),
              log.find("Unloading plugin | name=VORN Platform Built-in Services"));
    EXPECT_EQ(markerFiles(), (std::vector<std::string>{"plugin_good.init", "plugin_good.loaded"}));
}

TEST_F(PluginsBootTest, OneBadPluginAbortsTheBoot)
{
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string error;
        std::vector<std::string> markers; ///< the marker files the case leaves
    };
    const std::string refused = "Signature verification for plugin 'plugin_bad' failed.";
    const std::vector<Case> cases = {
        {"unsigned", [&] { fs::remove(install("plugin_good", "plugin_bad.so").string() + ".sig"); }, refused, {}},
        {"signed by an untrusted key",
         [&] { signWithUntrustedCa(install("plugin_good", "plugin_bad.so")); },
         refused,
         {}},
        {"changed after signing",
         [&] { std::ofstream(install("plugin_good", "plugin_bad.so"), std::ios::app) << '\0'; },
         refused,
         {}},
        {"refused beside a good one",
         [&] {
             install("plugin_peer", "plugin_fine.so");
             fs::remove(install("plugin_good", "plugin_bad.so").string() + ".sig");
         },
         refused,
         {}},
        {"without a call entry",
         [&] { install("plugin_nocall", "plugin_nocall.so"); },
         "Error loading a DLL plugin | filename=plugin_nocall.so | error=Invalid plugin API. pluginCall() missing.",
         {"plugin_nocall.loaded"}},
        {"with an init reply that is no JSON",
         [&] { install("plugin_badreply", "plugin_badreply.so"); },
         "Error adding a plugin | name=plugin_badreply | error=Service result parsing error | error=",
         {"plugin_badreply.deinit", "plugin_badreply.init", "plugin_badreply.loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(plugins());
        fs::remove_all(markers());
        fs::create_directories(plugins());
        fs::create_directories(markers());
        c.prepare();
        const auto result = runChild(argv(), env());
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("Application failed to start.\\n\\nError: " + c.error), std::string::npos)
            << result.out;
        std::vector<std::string> expected = c.markers;
        if (c.name == "refused beside a good one") {
            // Listing order decides whether the good one was loaded first; it never got to init.
            std::erase(expected, "plugin_peer.loaded");
            auto found = markerFiles();
            std::erase(found, "plugin_peer.loaded");
            EXPECT_EQ(found, expected);
        } else {
            EXPECT_EQ(markerFiles(), expected);
        }
    }
}

TEST_F(PluginsBootTest, PluginLargerThanTheFileSizeLimitIsABootErrorNamingIt)
{
    // ulimit -f below the plug-in's size: its in-memory copy cannot be written, and the boot ends
    // with the reason instead of dying of SIGXFSZ with nothing said.
    const fs::path plugin = install("plugin_good", "plugin_big.so");
    std::vector<std::string> limited = {"/usr/bin/prlimit", "--fsize=" + std::to_string(fs::file_size(plugin) - 1),
                                        "--"};
    for (const std::string& arg : argv()) {
        limited.push_back(arg);
    }
    const auto result = runChild(limited, env());
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const size_t error = result.out.find(
        "Application failed to start.\\n\\nError: Error loading a DLL plugin | filename=plugin_big.so | error=");
    ASSERT_NE(error, std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("File too large", error), std::string::npos) << result.out;
    EXPECT_TRUE(markerFiles().empty());
}

TEST_F(PluginsBootTest, FilesOthersCouldChangeEndTheBootNamingThePath)
{
    // A trust folder of the test's own, so that its files can be spoiled.
    const fs::path trust = dir() / "trust";
    fs::create_directories(trust);
    for (const auto& entry : fs::directory_iterator(buildTrustStore())) {
        fs::copy_file(entry.path(), trust / entry.path().filename());
    }
    Vorn::Test::writeFile(dir() / "platform.ini", "[platform]\ndataPath=" + (dir() / "data").string() +
                                                      "\n[plugins.dll]\npath=" + plugins().string() +
                                                      "\ntrustStore=" + trust.string() + "\n");
    install("plugin_good", "plugin_good.so");
    const fs::path certificate = fs::directory_iterator(trust)->path();
    struct Case {
        std::string name;
        fs::path spoiled;
    };
    for (const Case& c : {Case{"trust certificate writable by others", certificate},
                          {"trust folder writable by the group", trust},
                          {"plug-in folder writable by others", plugins()}}) {
        SCOPED_TRACE(c.name);
        const auto before = fs::status(c.spoiled).permissions();
        fs::permissions(c.spoiled, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
        const auto result = runChild(argv(), env());
        fs::permissions(c.spoiled, before);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("Application failed to start.\\n\\nError: Unsafe ownership or permissions | path=" +
                                  c.spoiled.string() + " | owner="),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(markerFiles(), std::vector<std::string>{});
    }
}

TEST(PluginsStopTest, CallStillRunningAtStopHoldsTheUnloadingOnlyUpToTheLimit)
{
    PluginHost host({"plugin_good"}, "[plugins]\nstopLimit=6s\n");
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform));
    // A call from a thread of the plug-in that goes on for far longer than the limit: a stop that
    // waited for it would take two minutes.
    ASSERT_NE(host.rpc("Good sleepInBackground {\"ms\":120000}\n").find("\"result\":0"), std::string::npos);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));

    platform->signal(SIGINT);
    const auto result = platform->wait(std::chrono::seconds(180));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string busy = " | name=plugin_good | calls=Good.sleep";
    EXPECT_NE(result.out.find(
                  "| ERROR    | Platform     |  | Plugin calls still running at stop; the plugin stays loaded" + busy),
              std::string::npos)
        << result.out;
    // Named every few seconds, given up at the limit; the others are unloaded after it, and the
    // stop goes on.
    const std::string log = Vorn::Test::readBootLogs(host.dataPath());
    const size_t stopping = log.find("Stopping Plugins");
    const size_t waiting = log.find("Waiting for plugin calls to end" + busy);
    const size_t gaveUp = log.find("Plugin calls still running at stop; the plugin stays loaded" + busy);
    const size_t next = log.find("Stopping PHP Daemon");
    ASSERT_NE(next, std::string::npos) << log;
    EXPECT_TRUE(stopping < waiting && waiting < gaveUp && gaveUp < next) << log;
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(result.out, stopped, std::regex(R"(VornPlatform stopped \| stoppingTime=(\d+)s)")))
        << result.out;
    EXPECT_LT(std::stoi(stopped[1]), 25) << "the stop waited for the call";
    EXPECT_FALSE(fs::exists(host.dataPath() / "VornPlatform.pid"));
}

/// The booted host and an RPC client (socat) whose call sleeps `ms` in the plug-in, once the call runs.
struct CallInFlight {
    std::unique_ptr<Vorn::Test::ChildProcess> platform;
    std::unique_ptr<Vorn::Test::ChildProcess> caller;
};

CallInFlight bootWithCallInFlight(const PluginHost& host, int ms)
{
    CallInFlight call;
    call.platform = host.start();
    EXPECT_TRUE(VornPlatform::Test::waitUntilListening(*call.platform));
    call.caller = std::make_unique<Vorn::Test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/socat", "-t", "600", "-", "TCP:127.0.0.1:" + std::to_string(host.rpcPort)},
        std::vector<std::string>{}, "Good sleep {\"ms\":" + std::to_string(ms) + "}\n");
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));
    return call;
}

TEST(PluginsStopTest, RpcCallStillRunningAtStopHoldsEveryWaitOnlyUpToItsLimit)
{
    // Every wait of the stop shortened: the whole stop is bounded by their sum.
    PluginHost host({"plugin_good"}, "[plugins]\nstopLimit=3s\n[server]\nstopLimit=2s\n"
                                     "[tasks]\nstopLimit=3s\nengineStopLimit=2s\n[threads]\nstopLimit=2s\n");
    // The call runs on the RPC connection's pool thread and sleeps far longer than every limit.
    const CallInFlight call = bootWithCallInFlight(host, 600000);
    const auto& platform = call.platform;

    platform->signal(SIGINT);
    const auto result = platform->wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("| ERROR    | Platform     |  | Plugin calls still running at stop; the plugin stays "
                              "loaded | name=plugin_good | calls=Good.sleep"),
              std::string::npos)
        << result.out;
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(result.out, stopped, std::regex(R"(VornPlatform stopped \| stoppingTime=(\d+)s)")))
        << result.out;
    EXPECT_LT(std::stoi(stopped[1]), 30) << "the stop waited for the call";
    EXPECT_FALSE(fs::exists(host.dataPath() / "VornPlatform.pid"));
    // The API step gave up on the connection: the waits after it say what they left running
    // without waiting for it again.
    const std::string log = Vorn::Test::readBootLogs(host.dataPath());
    const size_t engine = log.find("Task engine left running with work given up earlier");
    ASSERT_NE(engine, std::string::npos) << log;
    EXPECT_NE(log.find("API RPC Server connection", engine), std::string::npos) << log;
    EXPECT_NE(log.find("ThreadManager: threads given up earlier still busy at stop, left running | busy=", engine),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Waiting for plugin calls to end"), std::string::npos) << log;
}

TEST(PluginsStopTest, RpcCallStillRunningAtStopIsWaitedForOnceWithTheDefaultLimits)
{
    // No limit configured: a call of 600 s holds the API step's wait (10 s by default) and no
    // other, so the stop ends well inside the service unit's TimeoutStopSec (90 s).
    PluginHost host({"plugin_good"}, "");
    const CallInFlight call = bootWithCallInFlight(host, 600000);
    const auto& platform = call.platform;

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(log.find("API RPC Server did not stop in time; its connections are left running | timeout=10.000s"),
              std::string::npos)
        << log;
    for (const char* waitedAgain : {"Tasks still running at stop", "Waiting for plugin calls to end",
                                    "Task engine did not stop in time", "ThreadManager: threads still busy"}) {
        EXPECT_EQ(log.find(waitedAgain), std::string::npos) << waitedAgain << "\n" << log;
    }
    EXPECT_NE(log.find("Plugin calls still running at stop; the plugin stays loaded | name=plugin_good"),
              std::string::npos)
        << log;
    EXPECT_LT(took, std::chrono::seconds(20)) << log;
    std::cout << "stop with a 600 s call in flight took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

} // namespace

namespace {

/// Whether a TCP connection to the loopback port is refused.
bool connectionRefused(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

/// The port the debug HTTP API of a booted host listens on, read from its console; empty if none.
std::string debugHttpPort(const std::string& console)
{
    std::smatch started;
    return std::regex_search(console, started, std::regex(R"(API HTTP Server started \| port=(\d+))"))
               ? started[1].str()
               : std::string();
}

TEST(PluginsStopTest, RpcCallThatEndsDuringTheStopGetsItsReplyWhileNewClientsAreRefused)
{
    PluginHost host({"plugin_good"}, "");
    const CallInFlight call = bootWithCallInFlight(host, 4000);
    const auto& platform = call.platform;

    platform->signal(SIGINT);
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return Vorn::Test::readBootLogs(host.dataPath()).find("Stopping API") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    // While the call runs on, a new client is refused at once rather than left in the backlog.
    EXPECT_TRUE(connectionRefused(host.rpcPort));
    const auto called = call.caller->wait(std::chrono::seconds(30));
    EXPECT_NE(called.out.find("\"result\":0"), std::string::npos) << called.out << called.err;
    const auto result = platform->wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
}

TEST(PluginsStopTest, DebugHttpCallThatEndsDuringTheStopGetsItsReply)
{
    // Default limits: the call of 4 s ends during the API step's wait, and its caller gets the
    // reply, as an RPC caller does.
    PluginHost host({"plugin_good"}, "httpEnabled=true\n");
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    const std::string httpPort = debugHttpPort(platform->out());
    ASSERT_FALSE(httpPort.empty()) << platform->out();
    ChildProcess caller({"/usr/bin/curl", "-sS", "--max-time", "60", "-w", " %{http_code}", "-X", "POST", "-H",
                         "Content-Type: application/json", "-d", R"({"ms":4000})",
                         "http://127.0.0.1:" + httpPort + "/Good/sleep"});
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));

    platform->signal(SIGINT);
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return Vorn::Test::readBootLogs(host.dataPath()).find("Stopping API") != std::string::npos; },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    const auto called = caller.wait(std::chrono::seconds(30));
    EXPECT_EQ(called.out, "null 200") << called.err;
    const auto result = platform->wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
}

TEST(PluginsStopTest, CallsStillWaitingForAWorkerAtTheStopAreToldSo)
{
    // Default limits: 50 workers (maxConnections) for each API. 51 clients call at once, so one
    // waits for a worker when Ctrl+C comes; the calls end during the API step's wait, their
    // callers get the replies, and the waiting one learns that it was not served instead of
    // seeing a close.
    const char* const clients = R"(
import http.client, json, socket, sys, threading
api, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
printing = threading.Lock()
def http_call():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/Good/sleep", body='{"ms":6000}', headers={"Content-Type": "application/json"})
    r = c.getresponse()
    return "%d|%s|%s" % (r.status, r.getheader("Connection"), r.read().decode().strip())
def rpc_call():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b'Good sleep {"ms":6000}\n')
    lines = s.makefile().read().splitlines()
    reply = json.loads(lines[1])
    return "%s|%s" % (reply["result"], reply.get("errMsg", ""))
def call():
    try:
        line = http_call() if api == "http" else rpc_call()
    except Exception as e:
        line = "failed|" + repr(e)
    with printing:
        print(line, flush=True)
threads = [threading.Thread(target=call) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
)";
    struct Case {
        std::string api;
        const char* queue;
        std::string served;
        std::string refused;
    };
    for (const Case& c :
         {Case{"http", "platform/apiHttpConnections", "200|close|null",
               "503|close|The server is stopping: the request was not served."},
          Case{"rpc", "platform/apiConnections", "0|", "1359|The server is stopping: the request was not run"}}) {
        SCOPED_TRACE(c.api);
        PluginHost host({"plugin_good"}, "httpEnabled=true\n");
        const auto platform = host.start();
        ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
        const std::string httpPort = debugHttpPort(platform->out());
        ASSERT_FALSE(httpPort.empty()) << platform->out();
        const std::string port = c.api == "http" ? httpPort : std::to_string(host.rpcPort);
        ChildProcess callers({"/usr/bin/python3", "-c", clients, c.api, port, "51"});
        // Asked through the other API, whose workers are free.
        const auto runsInState = [&](int state) {
            Vorn::Variant info;
            if (c.api == "http") {
                const std::string reply = host.rpc("TaskQueue getInfo {}\n");
                info = Vorn::Json::parse(reply.substr(reply.find('\n') + 1))["data"];
            } else {
                info = Vorn::Json::parse(
                    runChild({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
                              "http://127.0.0.1:" + httpPort + "/TaskQueue/getInfo"})
                        .out);
            }
            int count = 0;
            for (const auto& run : info["queues"][c.queue]) {
                count += static_cast<int>(run.value()["state"]) == state ? 1 : 0;
            }
            return count;
        };
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return runsInState(2) == 50 && runsInState(1) == 1; }))
            << runsInState(2) << " running, " << runsInState(1) << " waiting";

        platform->signal(SIGINT);
        const auto called = callers.wait(std::chrono::seconds(60));
        std::map<std::string, int> answers;
        std::istringstream lines(called.out);
        for (std::string line; std::getline(lines, line);) {
            ++answers[line];
        }
        EXPECT_EQ(answers, (std::map<std::string, int>{{c.served, 50}, {c.refused, 1}})) << called.out << called.err;
        const auto result = platform->wait(std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    }
}

} // namespace
