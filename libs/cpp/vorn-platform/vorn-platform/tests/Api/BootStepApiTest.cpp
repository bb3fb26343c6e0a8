// The "API" boot step in process: what it registers, and a stop that neither hangs on a call
// that does not end nor fails on a registry that cannot unregister.
#include "ApiTestSupport.h"
#include "support/ClientFlood.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <future>
#include <iostream>
#include <thread>
#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <Vorn/ServiceDiscovery/IServiceRegistry.h>
#include <Vorn/ServiceDiscovery/Service.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepApi.h>

namespace {

using namespace VornPlatform::Api::Test;

/// Hands out free ports, keeps the records, and cannot unregister.
class RecordingRegistry : public Vorn::ServiceDiscovery::IServiceRegistry {
public:
    int32_t registerService(const Vorn::ServiceDiscovery::Service& service) override
    {
        records.push_back(service.toJson());
        return service.port != 0 ? service.port : Vorn::Test::freeTcpPort();
    }
    void unregisterService(const std::string& reference) override
    {
        throw Vorn::GenericException("registry is gone | reference=" + reference);
    }
    std::string listServices() override { return {}; }
    std::vector<std::string> records;
};

class BootStepApiTest : public ApiFixture {
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        engine->removeQueue("platform/apiConnections"); // the step adds it
        config->node("server")->setValue("httpEnabled", true);
        locator().add<Vorn::Log::ILog>(log);
        locator().add<Vorn::Config::Config>(config);
        locator().add<Vorn::Tasks::Manager>(engine);
        locator().add<VornPlatform::Plugins::Manager>(manager);
        locator().add<Vorn::ServiceDiscovery::IServiceRegistry>(registry);
    }
    void TearDown() override
    {
        service->release();
        ApiFixture::TearDown();
        locator().clear();
    }
    Vorn::ServiceLocator& locator() { return m_locator; }
    /// Starts the step and returns the port its `server` ("RPC" or "HTTP") logged; 0 when it logged none.
    int startedPort(VornPlatform::BootStepApi& step, const std::string& server)
    {
        step.start();
        const std::string logText = log->getAndClear();
        const std::string marker = "API " + server + " Server started | port=";
        const std::size_t at = logText.find(marker);
        EXPECT_NE(at, std::string::npos) << logText;
        return at == std::string::npos ? 0 : std::stoi(logText.substr(at + marker.size()));
    }

    Vorn::ServiceLocator m_locator;
    std::shared_ptr<Vorn::Config::Config> config = std::make_shared<Vorn::Config::Config>();
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
};

TEST(BootStepApiCallerTest, APhpWorkerCallsForTheCallerItsRequestNamesElseForNobodyInParticular)
{
    using Served = Vorn::Async::ProcessPool::ProcessPool::Served;
    using Vorn::Platform::Caller;
    const Caller client = Caller::newApiClient();
    struct Row {
        const char* name;
        std::optional<Served> served;
        std::optional<Caller> caller;
    };
    const Row rows[] = {
        {"no worker of the pool", std::nullopt, std::nullopt},
        {"a worker between requests", Served{false, {}}, Caller::unknown()},
        {"a request of the pool's own, without a tag", Served{true, {}}, Caller::unknown()},
        {"a tag that names no caller", Served{true, std::string("client 7")}, Caller::unknown()},
        {"a client's request", Served{true, client}, client},
        {"the host's own request", Served{true, Caller::inProcess()}, Caller::inProcess()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<Caller> caller = VornPlatform::BootStepApi::callerOfServed(row.served);
        ASSERT_EQ(caller.has_value(), row.caller.has_value());
        if (caller) {
            EXPECT_EQ(static_cast<int>(caller->kind), static_cast<int>(row.caller->kind));
            EXPECT_EQ(caller->id, row.caller->id);
        }
    }
}

TEST_F(BootStepApiTest, RegistersBothServersAndStopsWithinItsBound)
{
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(300));
    step.start();
    ASSERT_EQ(registry->records.size(), 2u);
    EXPECT_NE(registry->records[0].find(R"("name":"VORN Platform RPC API","reference":"platform.rpcApi","port":null)"),
              std::string::npos)
        << registry->records[0];
    EXPECT_NE(registry->records[1].find(R"("name":"API HTTP Server","reference":"platform.debugHttpApi","port":80)"),
              std::string::npos)
        << registry->records[1];

    // A call that does not end keeps its connection: the stop gives up on it instead of hanging.
    const std::string logText = log->getAndClear();
    const std::size_t at = logText.find("API RPC Server started | port=");
    ASSERT_NE(at, std::string::npos) << logText;
    const int rpcPort = std::stoi(logText.substr(at + 30));
    Vorn::Test::ChildProcess client({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(rpcPort)}, {},
                                    "Test hold {}\n");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == 1; }));
    EXPECT_NO_THROW(step.stop());
    const std::string stopLog = log->getAndClear();
    EXPECT_NE(stopLog.find("Service could not be unregistered | reference=platform.debugHttpApi"), std::string::npos)
        << stopLog;
    EXPECT_NE(stopLog.find("Service could not be unregistered | reference=platform.rpcApi"), std::string::npos);
    EXPECT_NE(stopLog.find("API RPC Server did not stop in time"), std::string::npos) << stopLog;
    EXPECT_EQ(stopLog.find("API HTTP Server did not stop in time"), std::string::npos);
}

} // namespace

TEST_F(BootStepApiTest, ServesClientsOfBothApisWhileSixtyIdleRpcConnectionsAreOpen)
{
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    step.start();
    const std::string logText = log->getAndClear();
    const auto portAfter = [&](const std::string& marker) {
        const std::size_t at = logText.find(marker);
        EXPECT_NE(at, std::string::npos) << logText;
        return at == std::string::npos ? 0 : std::stoi(logText.substr(at + marker.size()));
    };
    const int rpcPort = portAfter("API RPC Server started | port=");
    const int httpPort = portAfter("API HTTP Server started | port=");
    ASSERT_NE(rpcPort, 0);
    ASSERT_NE(httpPort, 0);

    // More idle clients than the 50 workers: they connect and never send a request.
    Vorn::Test::ChildProcess idle(
        {"/usr/bin/php", "-n", "-r",
         "$c = []; for ($i = 0; $i < 60; $i++) { $c[] = stream_socket_client('tcp://127.0.0.1:" +
             std::to_string(rpcPort) + "', $e, $m, 10); } echo \"open\\n\"; fflush(STDOUT); sleep(60);"});
    ASSERT_TRUE(idle.waitForOutput("open\n"));

    const auto rpc =
        Vorn::Test::runChild({"/usr/bin/socat", "-t", "20", "-", "TCP:127.0.0.1:" + std::to_string(rpcPort)}, {},
                             "Test raw {}\n", std::chrono::seconds(40));
    EXPECT_EQ(rpc.out, "{\"version\":\"1.0.0\"}\n{\"result\":0,\"data\":\"{}\"}\n") << rpc.err;
    const auto http =
        Vorn::Test::runChild({"/usr/bin/curl", "-sS", "-m", "20", "-H", "Content-Type: application/json", "-d", "[1]",
                              "http://127.0.0.1:" + std::to_string(httpPort) + "/Test/echo"});
    EXPECT_EQ(http.out, "[1]") << http.err;
    idle.signal(SIGKILL);
    step.stop();
}

TEST_F(BootStepApiTest, ClientsThatPipelineAndNeverReadLeaveRoomForANormalOne)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a ThreadSanitizer build takes the flood's requests so slowly that their unread replies fill "
                    "the clients' buffers, by which the server tells a client that does not read, only after tens "
                    "of seconds: until then the normal client waits as long as it did before the fix";
#endif
    // The host's own settings (50 workers, its grace) and three hundred clients that send requests
    // as fast as the server takes them and never read a reply: a normal client is answered within
    // seconds, and one that reads a large reply slowly meanwhile is not cut.
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    const int port = startedPort(step, "RPC");
    ASSERT_NE(port, 0);
    const std::string greeting = "{\"version\":\"1.0.0\"}";

    Vorn::Test::LineClient slowReader(port);
    ASSERT_EQ(slowReader.readLine().value_or("none"), greeting);
    const std::string large(300 * 1024, 'x');
    ASSERT_TRUE(slowReader.send("Test raw \"" + large + "\"\n"));
    // 8 KB every 50 ms: the reply takes two seconds, the flood's time.
    auto slowReply = std::async(std::launch::async, [&] { return slowReader.readLineSlowly(8192, 50ms, 60s); });
    {
        Vorn::Test::ClientFlood flood(port, 300, "Test raw [1]\n");
        const auto began = std::chrono::steady_clock::now();
        Vorn::Test::LineClient normal(port);
        EXPECT_EQ(normal.readLine(60s).value_or("none"), greeting);
        EXPECT_TRUE(normal.send("Test raw [1]\n"));
        EXPECT_EQ(normal.readLine(60s).value_or("none"), R"({"result":0,"data":"[1]"})");
        const auto waited = std::chrono::steady_clock::now() - began;
        std::cout << "[ measured ] a normal client was answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms (" << flood.closed()
                  << " of the flood closed)\n";
        // About two seconds on an idle machine, twenty on one running three times as many threads
        // as it has cores: what the workers the flood holds at first do for it before its sends
        // block, and their patience. Before, the normal client was not answered while the flood lasted.
        EXPECT_LT(waited, 45s);
    }
    EXPECT_EQ(slowReply.get().value_or("cut"), R"({"result":0,"data":"\")" + large + R"(\""})");
    step.stop();
}

TEST_F(BootStepApiTest, ClientsThatSendAFragmentOfALineLeaveRoomForANormalOne)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's build beside other tests took up to thirteen seconds to answer the normal client "
                    "while it took in the flood's 900 connections, as long as the fault kept it waiting";
#endif
    // The host's own settings (50 workers, its grace, 1000 waiting at most) and clients that send
    // part of a first line and nothing more, connecting again whenever closed: a normal client is
    // answered within a couple of seconds, and beyond the waiting limit it is not the one cut.
    // Before, each fragment held a worker for a grace: 900 of them kept a normal client nine
    // seconds at least, however fast the machine; beyond the limit the normal client was reset
    // (its reply is what fails then, so that case bounds its time only loosely).
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    const int port = startedPort(step, "RPC");
    ASSERT_NE(port, 0);
    const std::string greeting = "{\"version\":\"1.0.0\"}";
    struct Case {
        const char* name;
        int clients;
        std::string sent;
        std::chrono::milliseconds bound;
    };
    for (const Case& c : {Case{"a call without its line end", 900, "Platform getMe", 7s},
                          Case{"a TLS hello", 900, std::string("\x16\x03\x01\x00\xf4\x01\x00\x00\xf0\x03\x03", 11), 7s},
                          Case{"beyond the waiting limit", 1300, "Platform getMe", 20s}}) {
        SCOPED_TRACE(c.name);
        Vorn::Test::ClientFlood flood(port, c.clients, c.sent, true, true);
        for (int round = 0; round < 3; ++round) {
            const auto began = std::chrono::steady_clock::now();
            Vorn::Test::LineClient normal(port);
            EXPECT_EQ(normal.readLine(30s).value_or("none"), greeting);
            EXPECT_TRUE(normal.send("Test raw [1]\n"));
            EXPECT_EQ(normal.readLine(30s).value_or("none"), R"({"result":0,"data":"[1]"})");
            const auto waited = std::chrono::steady_clock::now() - began;
            std::cout << "[ measured ] " << c.name << ": a normal client was answered after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms ("
                      << flood.closed() << " of the flood closed)\n";
            // About a grace on an idle machine, four on a loaded two-core one.
            EXPECT_LT(waited, c.bound);
        }
    }
    step.stop();
}

TEST_F(BootStepApiTest, ASlowReaderIsNeverCutForSilentClientsWaiting)
{
    // The host's own settings and 100 silent clients waiting for a worker, connecting again when
    // closed: clients reading a large reply at 256-384 KB/s, whose receive window opens 64-128 KiB
    // at a time, get all of it. (A reader whose first wait for its window outlasts the send's
    // patience cannot be told from one that does not read, and is cut while others wait: at
    // 128 KB/s the delays of a loaded machine took a reader's first wait there, one run in four.)
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    const int port = startedPort(step, "RPC");
    ASSERT_NE(port, 0);
    const std::string greeting = "{\"version\":\"1.0.0\"}";
    struct Case {
        const char* name;
        int receiveBuffer;
        std::size_t chunk;
        std::chrono::milliseconds pause;
        std::size_t size;
    };
    Vorn::Test::ClientFlood flood(port, 100, {}, true);
    // Declared before the replies: the threads reading are done before their clients close.
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> readers;
    std::vector<std::pair<std::string, std::future<std::optional<std::string>>>> replies;
    for (const Case& c : {Case{"32 KiB every 125 ms", 0, 32768, 125ms, 600 * 1024},
                          Case{"48 KiB every 125 ms", 0, 49152, 125ms, 1024 * 1024}}) {
        const std::string large(c.size, 'x');
        const std::string request = "Test raw \"" + large + "\"\n";
        readers.push_back(std::make_unique<Vorn::Test::LineClient>(port, c.receiveBuffer));
        Vorn::Test::LineClient& reader = *readers.back();
        // The request follows the connect at once, greeting or not: a client silent for a grace after
        // its accept is one of the flood to the server, and a runner that stalls this thread between
        // the greeting and the send (it did, on a loaded CI machine) would make this reader one.
        ASSERT_TRUE(reader.send(request)) << c.name;
        ASSERT_EQ(reader.readLine(30s).value_or("none"), greeting) << c.name;
        replies.emplace_back(
            R"({"result":0,"data":"\")" + large + R"(\""})",
            std::async(std::launch::async, [&reader, c] { return reader.readLineSlowly(c.chunk, c.pause, 60s); }));
    }
    for (auto& [expected, reply] : replies) {
        const std::optional<std::string> got = reply.get();
        EXPECT_TRUE(got == expected) << expected.size()
                                     << " bytes expected: " << (got ? std::to_string(got->size()) + " bytes" : "cut");
    }
    std::cout << "[ measured ] " << flood.closed() << " of the flood closed meanwhile\n";
    step.stop();
}

TEST_F(BootStepApiTest, AStopCutsTheRepliesSlowReadersAreStillTaking)
{
    // Two debug API clients reading an 8 MB reply at 256 KB/s when the stop comes: each of the
    // server's sends moves within its patience, so neither waits on its client, yet the replies
    // would take half a minute (they cannot take longer: a slower reader's sends outlast their
    // patience and are cut without the stop, and two larger requests outgrow the API's memory).
    // They are cut within a few seconds, and the stop does not wait for them until its limit (it
    // did, with an Error that the server did not stop in time, and the replies then went on to
    // reach their readers whole). The replies are larger than what the loopback's buffers take in
    // (4 MB of the server's send buffer and the reader's window): a 4 MB one was all in them, on a
    // loaded machine, by the time the stop closed its connection, and reached its reader whole.
    struct Case {
        const char* name;
        std::chrono::milliseconds stopLimit;
        bool bounded;
    };
    // The shipped limit (10 s) is too near the fixed stop to bound its time on a loaded machine: there
    // the cut replies show the fault. A minute's limit lets the stop's time be bounded too. (Each case
    // takes one of the debug API's eleven ports, which its cut connections hold for a minute after:
    // more than five repeats a minute run out of them.)
    for (const Case& c : {Case{"the shipped stop limit", VornPlatform::BootStepApi::defaultStopLimit, false},
                          Case{"a minute's stop limit", std::chrono::milliseconds(60000), true}}) {
        SCOPED_TRACE(c.name);
        VornPlatform::BootStepApi step(m_locator, c.stopLimit);
        const int port = startedPort(step, "HTTP");
        ASSERT_NE(port, 0);
        const std::string body = "\"" + std::string(8 * 1024 * 1024, 'x') + "\"";
        // Declared before the replies: the threads reading are done before their clients close.
        std::vector<std::unique_ptr<Vorn::Test::LineClient>> readers;
        std::vector<std::future<std::optional<std::string>>> replies;
        for (int i = 0; i < 2; ++i) {
            readers.push_back(std::make_unique<Vorn::Test::LineClient>(port));
            Vorn::Test::LineClient& reader = *readers.back();
            ASSERT_TRUE(reader.send("POST /Test/raw HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
            // The head, and with it the size of the body to come.
            std::size_t length = 0;
            std::string head;
            // (A ThreadSanitizer build beside other tests took over half a minute to take in the request.)
            for (std::optional<std::string> line = reader.readLine(120s); line && *line != "\r";
                 line = reader.readLine(120s)) {
                head += *line + "\n";
                if (line->rfind("Content-Length: ", 0) == 0) {
                    length = std::stoul(line->substr(16));
                }
            }
            ASSERT_GT(length, body.size()) << "its reply is under way:\n" << head;
            // 64 KiB a second: over two minutes for the whole reply, so a sanitizer's build that takes
            // half a minute over the second request still stops while the first is being read.
            replies.push_back(std::async(
                std::launch::async, [&reader, length] { return reader.readBytesSlowly(length, 8192, 125ms, 240s); }));
        }
        const auto began = std::chrono::steady_clock::now();
        step.stop();
        const auto stopping = std::chrono::steady_clock::now() - began;
        std::cout << "[ measured ] " << c.name << ": the stop took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count() << " ms\n";
        if (c.bounded) {
            // About two and a half seconds (what a reply still sends gets two); before, the replies'
            // whole half minute.
            EXPECT_LT(stopping, 15s);
        }
        for (auto& reply : replies) {
            EXPECT_FALSE(reply.get().has_value()); // cut, not sent whole
        }
    }
}

TEST_F(BootStepApiTest, HttpClientsThatPipelineAndNeverReadLeaveRoomForANormalOne)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a ThreadSanitizer build takes the flood's requests so slowly that their unread replies fill "
                    "the clients' buffers, by which the server tells a client that does not read, only after tens "
                    "of seconds: until then the normal client waits as long as it did before the fix";
#endif
    // The host's own settings (50 workers, its grace) and hundreds of HTTP clients that never
    // read a reply: each pipelines 180 small requests (fewer bytes than one large request, so only
    // their number shows the backlog), or sends one whose large reply it leaves untaken (the
    // server's send blocks). A normal client is answered within a couple of seconds, and one that
    // pipelines requests as well but reads its replies is never cut.
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    const std::string port = std::to_string(startedPort(step, "HTTP"));
    ASSERT_NE(port, "0");
    const auto post = [](const std::string& operation, const std::string& body) {
        return "POST /Test/" + operation +
               " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string small = post("echo", "[1]");
    std::string pipelined;
    for (int i = 0; i < 180; ++i) {
        pipelined += small;
    }
    ASSERT_LT(pipelined.size(), 16u * 1024);

    struct Case {
        const char* name;
        int clients;
        std::string sent;
    };
    for (const Case& c :
         {Case{"180 small requests", 1000, pipelined},
          Case{"a large reply left untaken", 300, post("raw", "\"" + std::string(256 * 1024, 'x') + "\"")}}) {
        SCOPED_TRACE(c.name);
        Vorn::Test::ClientFlood flood(std::stoi(port), c.clients, c.sent, false, true);
        // Rounds of 50 pipelined requests on a connection each, every reply read before it closes.
        // Its requests are a backlog too, so its first round waits its turn behind the flood's
        // (seconds; a sanitizer's build takes tens of them): the fault it shows is a cut.
        Vorn::Test::ChildProcess reader({"/usr/bin/python3", "-c", R"(
import socket, sys
for round in range(5):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.settimeout(240)
    s.sendall(sys.argv[2].encode() * 50)
    got = b""
    while got.count(b"[1]") < 50:
        data = s.recv(65536)
        if not data:
            print("cut after", got.count(b"[1]"), "in round", round, flush=True)
            sys.exit(1)
        got += data
    s.close()
print("read all", flush=True)
)",
                                         port, small});
        const auto began = std::chrono::steady_clock::now();
        const auto normal =
            Vorn::Test::runChild({"/usr/bin/curl", "-sS", "-m", "30", "-H", "Content-Type: application/json", "-d",
                                  "[1]", "http://127.0.0.1:" + port + "/Test/echo"});
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(normal.out, "[1]") << normal.err;
        std::cout << "[ measured ] " << c.name << ": a normal client was answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms (" << flood.closed()
                  << " of the flood closed)\n";
        // About a second on an idle machine: the grace, and a worker's turn. Before, it came after
        // the backlogs of all clients ahead of it, or after the send time-out of a minute.
        EXPECT_LT(waited, 20s);
        EXPECT_TRUE(reader.waitForOutput("read all\n", 300s)) << reader.out();
    }
    step.stop();
}

TEST_F(BootStepApiTest, AnUploadThatKeepsMovingIsNeverTakenForWaitingClients)
{
    // The host's own settings: 39 workers in calls that do not end, 10 clients idle after a call,
    // and one client sending a long line in 64 KiB pieces every 100 ms while 20 more wait for a
    // worker. The waiting ones are served within seconds, by the idle ones and then by each other
    // as they go idle in turn, and the upload is never cut.
    VornPlatform::BootStepApi step(m_locator, std::chrono::milliseconds(3000));
    const int port = startedPort(step, "RPC");
    ASSERT_NE(port, 0);
    const std::string greeting = "{\"version\":\"1.0.0\"}";

    std::vector<std::unique_ptr<Vorn::Test::LineClient>> held;
    for (int i = 0; i < 39; ++i) {
        held.push_back(std::make_unique<Vorn::Test::LineClient>(port));
        ASSERT_EQ(held.back()->readLine().value_or("none"), greeting);
        ASSERT_TRUE(held.back()->send("Test hold {}\n"));
    }
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == 39; }));
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<Vorn::Test::LineClient>(port));
        ASSERT_EQ(idle.back()->readLine().value_or("none"), greeting);
        ASSERT_TRUE(idle.back()->send("Test raw [1]\n"));
        ASSERT_EQ(idle.back()->readLine().value_or("none"), R"({"result":0,"data":"[1]"})");
    }

    constexpr int kPieces = 30;
    const std::string piece(64 * 1024, 'x');
    Vorn::Test::LineClient uploader(port);
    ASSERT_EQ(uploader.readLine().value_or("none"), greeting);
    ASSERT_TRUE(uploader.send("Test raw \""));
    auto upload = std::async(std::launch::async, [&] {
        for (int i = 0; i < kPieces; ++i) {
            if (!uploader.send(piece) || uploader.hungUpWithin(100ms)) { // the uploader's own pace
                return std::string("cut after ") + std::to_string(i) + " pieces";
            }
        }
        return uploader.send("\"\n") ? uploader.readLine(30s).value_or("cut at the end") : "cut at the end";
    });

    // Each keeps its connection once answered: the ones behind are served only as room is made.
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> answered(20);
    std::vector<std::future<std::chrono::milliseconds>> waiting;
    for (auto& kept : answered) {
        waiting.push_back(std::async(std::launch::async, [&] {
            const auto began = std::chrono::steady_clock::now();
            kept = std::make_unique<Vorn::Test::LineClient>(port);
            const bool served = kept->readLine(30s).value_or("none") == greeting && kept->send("Test raw [2]\n") &&
                                kept->readLine(30s).value_or("none") == R"({"result":0,"data":"[2]"})";
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            return served ? waited : std::chrono::milliseconds::max();
        }));
    }
    std::chrono::milliseconds longest{0};
    for (auto& client : waiting) {
        longest = std::max(longest, client.get());
    }
    std::cout << "[ measured ] the last of 20 waiting clients was answered after " << longest.count() << " ms\n";
    // Within seconds; before, some were never answered (the upload held its worker for good).
    EXPECT_LT(longest, 25s) << "a waiting client was not answered";
    std::string expected(R"({"result":0,"data":"\")");
    expected.reserve(expected.size() + kPieces * piece.size() + 8);
    for (int i = 0; i < kPieces; ++i) {
        expected += piece;
    }
    expected += R"(\""})";
    const std::string reply = upload.get();
    EXPECT_TRUE(reply == expected) << reply.substr(0, 80) << " (" << reply.size() << " bytes)";
    service->release();
    step.stop();
}
