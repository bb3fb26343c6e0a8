// The RPC server with real clients: socat for whole dialogues, php-cli's stream_socket_client
// for timing-sensitive ones, setpriv for a client of another user.
#include "ApiTestSupport.h"
#include "support/ClientFlood.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"
#include "support/TricklingClients.h"

#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/LineBudget.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Platform/BootStepApi.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace VornPlatform::Api::Test;
using Vorn::Test::runChild;

const std::string kGreeting = "{\"version\":\"1.0.0\"}\n";

// Whether the server's listener is closed: a stop closes it before it tells its connections.
bool refusesConnections(int port)
{
    try {
        Vorn::Test::LineClient probe(port);
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

std::string error(const std::string& message)
{
    return R"({"result":1359,"errMsg":")" + message +
           R"(","errRef":"internalServerError","data":null,"service":"","operation":""})" + "\n";
}

/// The line of a request the stop left unmade, naming the call where the line names one.
std::string notRun(const std::string& service, const std::string& operation)
{
    return R"({"result":1359,"errMsg":"The server is stopping: the request was not run","errRef":)"
           R"("internalServerError","data":null,"service":")" +
           service + R"(","operation":")" + operation + "\"}\n";
}

/// The reply to a line the caller must mend, naming the call where the line names one.
std::string mistake(const std::string& message, const std::string& service = "", const std::string& operation = "")
{
    return R"({"result":1359,"errMsg":")" + message + R"(","errRef":"invalidOperation","data":null,"service":")" +
           service + R"(","operation":")" + operation + "\"}\n";
}

std::string raw(const std::string& jsonString)
{
    return R"({"result":0,"data":)" + jsonString + "}\n";
}

/// The system's clocks, with a step the test runs once, on one thread's next read of the steady time.
class TimeWithAStep : public Vorn::TimeSource {
public:
    SteadyPoint steadyTime() const override
    {
        std::function<void()> step;
        {
            std::lock_guard lock(m_mutex);
            if (m_thread == std::this_thread::get_id()) {
                m_thread = {};
                step = std::move(m_step);
            }
        }
        if (step) {
            step();
        }
        return real()->steadyTime();
    }
    SystemPoint systemTime() const override { return real()->systemTime(); }
    std::chrono::nanoseconds blockingTime(SteadyPoint end) const override { return real()->blockingTime(end); }
    /// Runs `step` at the calling thread's next read of the steady time.
    void onNextRead(std::function<void()> step)
    {
        std::lock_guard lock(m_mutex);
        m_thread = std::this_thread::get_id();
        m_step = std::move(step);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::thread::id m_thread;
    mutable std::function<void()> m_step;
};

class RpcServerTest : public ApiFixture {
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        server = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options("API RPC Server"));
        server->start();
    }
    void stopServers() override { server->stop(); }

    /// The whole dialogue of one socat client that sends `input` and then closes its side.
    Vorn::Test::ChildResult socat(const std::string& input, const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        for (const std::string& arg : {std::string("/usr/bin/socat"), std::string("-t"), std::string("10"),
                                       std::string("-"), "TCP:127.0.0.1:" + std::to_string(server->port())}) {
            argv.push_back(arg);
        }
        return runChild(argv, {}, input);
    }
    /// Runs a PHP script with $port set.
    Vorn::Test::ChildResult php(const std::string& body)
    {
        return runChild({"/usr/bin/php", "-n", "-r", "$port = " + std::to_string(server->port()) + ";\n" + body});
    }

    /// `count` clients, each greeted and then sending `request`; none where one is not.
    static std::vector<std::unique_ptr<Vorn::Test::LineClient>> greetedSending(int port, int count,
                                                                               const std::string& request)
    {
        std::vector<std::unique_ptr<Vorn::Test::LineClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Vorn::Test::LineClient>(port));
            if (clients.back()->readLine().value_or("none") + "\n" != kGreeting || !clients.back()->send(request)) {
                ADD_FAILURE() << "client " << i << " was not greeted or could not send its request";
                return {};
            }
        }
        return clients;
    }

    std::shared_ptr<VornPlatform::Api::RpcServer> server;
};

TEST_F(RpcServerTest, AnswersEveryLineInOrder)
{
    using namespace std::string_literals;
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"Test raw {\"a\":1}\r\n", raw(R"("{\"a\":1}")")}, // CR LF: the CR does not reach the service
        // The reply's words exactly, as clients match them; a line the caller must mend is its mistake.
        {"Nobody raw {}\n", mistake("Service not found", "Nobody", "raw")},
        {"No\"body raw {}\n", mistake("Service not found", R"(No\"body)", "raw")},
        {"Test raw [1]\n", raw(R"("[1]")")}, // the connection goes on after an error
        {"Test raw\n", mistake("Invalid command syntax")},
        {"Test  raw {}\n", R"({"result":1359,"errMsg":"Unknown operation | Test.","errRef":"Test","data":null,)"
                           R"("service":"Test","operation":""})"
                           "\n"},
        {"Test raw \n", raw(R"("")")},
        {"Test raw {\"t\":\"a b\"}  \t\n", raw(R"("{\"t\":\"a b\"}")")},
        // One value per line, as one per body of the debug API.
        {"Test raw {\"a\":1} trailing\n",
         mistake("Invalid command syntax | error=text after the JSON value", "Test", "raw")},
        {"Test raw 1 2\n", mistake("Invalid command syntax | error=text after the JSON value", "Test", "raw")},
        {"Test refuse {}\n", R"({"result":1359,"errMsg":"Not allowed","errRef":"notAllowed","data":null,)"
                             R"("service":"Test","operation":"refuse"})"
                             "\n"},
        {"Test crash {}\n", R"({"result":1359,"errMsg":"boom","errRef":"internalServerError","data":null,)"
                            R"("service":"Test","operation":"crash"})"
                            "\n"},
        // Hostile bytes: a NUL byte is the params' to carry and the service's to refuse, naming the
        // parameter it is in; in a name it is the line's mistake, naming what was read before it.
        {"Test raw \"a\0b\"\n"s, raw(R"("\"a\u0000b\"")")},
        {"Test keyed {\"key\":\"a\0b\"}\n"s,
         mistake(R"(Invalid parameter | parameter=key | expected=a text or a number | got=\"a\\x00b\" | )"
                 R"(error=the text holds a NUL character)",
                 "Test", "keyed")},
        {"Te\0st raw {}\n"s, mistake("Invalid command syntax | error=the request contains a NUL byte")},
        {"Test r\0aw {}\n"s, mistake("Invalid command syntax | error=the request contains a NUL byte", "Test")},
        {"Test raw\0\n"s, mistake("Invalid command syntax | error=the request contains a NUL byte", "Test")},
        // Outside a string it is text after the value, or no value: never the end of the params.
        {"Test echo {\"a\":1}\0 x\n"s,
         mistake("Invalid command syntax | error=text after the JSON value", "Test", "echo")},
        {"Test echo \0\n"s, mistake("Invalid parameters | error=Invalid character #0 at 0", "Test", "echo")},
        {"Test echo [1,\0 2]\n"s, mistake("Invalid parameters | error=Invalid character #0 at 3", "Test", "echo")},
        // A byte order mark before the line or its params is named; inside a text it is a character.
        {"\xEF\xBB\xBFTest raw {}\n",
         mistake("Invalid command syntax | error=the request starts with a UTF-8 byte order mark")},
        {"Test raw \xEF\xBB\xBF{}\n",
         mistake("Invalid parameters | error=the params start with a UTF-8 byte order mark", "Test", "raw")},
        {"Test keyed {\"key\":\"\xEF\xBB\xBF\"}\n", raw("\"\xEF\xBB\xBF\"")},
        {"Test raw \"last, without LF\"", raw(R"("\"last, without LF\"")")},
    };
    // All requests in one write: each line is still its own request.
    std::string input;
    std::string expected = kGreeting;
    for (const Case& c : cases) {
        input += c.request;
        expected += c.reply;
    }
    const auto result = socat(input);
    EXPECT_EQ(result.out, expected) << result.err;
}

TEST_F(RpcServerTest, GreetsFirstAndAssemblesARequestSplitAcrossWrites)
{
    const auto result = php(R"(
        $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
        stream_set_timeout($s, 10);
        echo fgets($s);
        fwrite($s, "Test echo {\"a\"");
        fflush($s);
        usleep(200000);
        fwrite($s, ":[1,2]}\n");
        echo fgets($s);
    )");
    EXPECT_EQ(result.out, kGreeting + R"({"result":0,"data":{"a":[1,2]}})"
                                      "\n")
        << result.err;
}

TEST_F(RpcServerTest, ServesFiftyConnectionsAtOnce)
{
    // Each call waits inside the service until all 50 are there: they can only meet if every
    // connection is served at the same time.
    const auto result = php(R"(
        $clients = [];
        for ($i = 0; $i < 50; $i++) {
            $clients[$i] = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
            stream_set_timeout($clients[$i], 30);
        }
        foreach ($clients as $s) {
            if (fgets($s) !== "{\"version\":\"1.0.0\"}\n") { exit(2); }
            fwrite($s, "Test gate {}\n");
        }
        $ok = 0;
        foreach ($clients as $s) {
            if (fgets($s) === "{\"result\":0,\"data\":true}\n") { $ok++; }
        }
        echo $ok;
    )");
    EXPECT_EQ(result.out, "50") << result.err;
}

TEST_F(RpcServerTest, AClientThatSendsTwoRequestsBeforeReadingGetsBothRepliesAtOnce)
{
    // The second reply of a pair must not wait for the client's delayed acknowledgement of the
    // first (40 ms or more a pair). Each pair is timed beside the same two requests sent one at a
    // time, so the machine's load weighs on both: held back, a pair takes 40 ms longer than its
    // two single calls every round; served at once, no longer in most rounds. The lower quartile
    // of the rounds is compared: a loaded machine (or a sanitizer's build) slows some rounds of
    // either kind, not three in four. Small replies, then replies large enough to go out in two
    // sends (the reply, then its line end).
    const auto result = php(R"(
        $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
        stream_set_timeout($s, 10);
        fgets($s);
        $big = str_repeat("x", 70000);
        $kinds = [[40, "Test echo {\"a\":1}\n", "{\"result\":0,\"data\":{\"a\":1}}\n"],
                  [20, "Test echo \"$big\"\n", "{\"result\":0,\"data\":\"$big\"}\n"]];
        foreach ($kinds as [$rounds, $request, $reply]) {
            $extra = [];
            for ($i = 0; $i < $rounds; $i++) {
                $start = microtime(true);
                fwrite($s, $request . $request);
                if (fgets($s) !== $reply || fgets($s) !== $reply) { exit(2); }
                $pair = microtime(true) - $start;
                $start = microtime(true);
                for ($j = 0; $j < 2; $j++) {
                    fwrite($s, $request);
                    if (fgets($s) !== $reply) { exit(3); }
                }
                $extra[] = $pair - (microtime(true) - $start);
            }
            sort($extra);
            printf("%.1f\n", $extra[intdiv($rounds, 4)] * 1000);
        }
    )");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    std::cerr << "lower quartile of the milliseconds a pair took beyond its single calls, small then large replies:\n"
              << result.out;
    std::istringstream lines(result.out);
    double small = 1e9;
    double large = 1e9;
    lines >> small >> large;
    EXPECT_LT(small, 20);
    EXPECT_LT(large, 20);
}

TEST_F(RpcServerTest, OverlongLineGetsAnErrorAndEndsTheConnection)
{
    const std::string input = std::string(VornPlatform::Api::Connection::maxLineBytes + 10, 'x') + "\nTest raw {}\n";
    const auto result = socat(input);
    EXPECT_EQ(result.out, kGreeting + error("Request line is too long"));
}

TEST_F(RpcServerTest, AStopAnswersTheCallInFlightAndTellsTheRequestsBehindItTheyWereNotRun)
{
    // Requests the connection has read along with the call, and requests still in the socket when
    // the stop comes; a last one without its LF is not whole and gets nothing. Each line is told
    // the call it names, whether or not the service is there; one that names none is told so.
    struct Case {
        const char* name;
        bool behindInOneWrite;
    };
    for (const Case c : {Case{"read with the call", true}, Case{"arrived during the call", false}}) {
        SCOPED_TRACE(c.name);
        auto stopping = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options("API RPC Server"));
        stopping->start();
        const int port = stopping->port();
        const int held = service->inside();
        Vorn::Test::LineClient client(port);
        ASSERT_EQ(client.readLine(), kGreeting.substr(0, kGreeting.size() - 1));
        const std::string behind = "Test raw [1]\nNo.Such op [2]\nnothing-named\nTest raw [4]";
        ASSERT_TRUE(client.send(c.behindInOneWrite ? "Test hold {}\n" + behind : "Test hold {}\n"));
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == held + 1; }));
        if (!c.behindInOneWrite) {
            ASSERT_TRUE(client.send(behind));
        }
        // The call ends only once the stop has reached the connection: the listener is closed and
        // the server's lock, held while it tells its connections, has been let go.
        stopping->stopAsync();
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return refusesConnections(port); }));
        EXPECT_FALSE(stopping->stopped());
        service->release();
        EXPECT_EQ(client.readLine(), R"({"result":0})");
        EXPECT_EQ(client.readLine().value_or("(closed)") + "\n", notRun("Test", "raw"));
        EXPECT_EQ(client.readLine().value_or("(closed)") + "\n", notRun("No.Such", "op"));
        EXPECT_EQ(client.readLine().value_or("(closed)") + "\n", notRun("", ""));
        EXPECT_EQ(client.readLine(std::chrono::seconds(5)), std::nullopt);
        stopping->stop();
    }
}

TEST_F(RpcServerTest, ACallThatEndsJustBeforeTheStopReachesItsConnectionStillGetsItsReply)
{
    // As the host stops, its PHP worker pool refuses the calls waiting in its backlog before the API
    // server stops: they end just before the stop reaches their connections. Here the stop comes at
    // the connection's first look at the time after its call, and has reached it when it goes on.
    auto time = std::make_shared<TimeWithAStep>();
    VornPlatform::Api::Options timed = options("API RPC Server");
    timed.time = time;
    auto stopping = std::make_shared<VornPlatform::Api::RpcServer>(
        log, engine, manager, timed, VornPlatform::Api::RpcServer::defaultLineBudget, time);
    stopping->start();
    const int port = stopping->port();
    service->onTap = [&] {
        time->onNextRead([&] {
            stopping->stopAsync();
            // The listener closes first; the server's lock, held while it tells its connections, is
            // let go once it has told them all.
            EXPECT_TRUE(Vorn::Test::waitFor([&] { return refusesConnections(port); }));
            static_cast<void>(stopping->stopped());
        });
    };
    Vorn::Test::LineClient client(port);
    ASSERT_EQ(client.readLine(), kGreeting.substr(0, kGreeting.size() - 1));
    ASSERT_TRUE(client.send("Test tap {}\nTest raw [1]\n"));
    EXPECT_EQ(client.readLine(), R"({"result":0})");
    EXPECT_EQ(client.readLine().value_or("(closed)") + "\n", notRun("Test", "raw"));
    EXPECT_EQ(client.readLine(std::chrono::seconds(5)), std::nullopt);
    stopping->stop();
}

TEST_F(RpcServerTest, AStopUnderAFloodOfFragmentsAndNonReadersEndsWithinSeconds)
{
    // The host's workers and grace: 49 calls in flight, one client that never reads its large reply,
    // three clients whose whole call waits for a worker, and 950 that sent a fragment of a line.
    // The stop answers the calls in flight, tells the waiting ones promptly that they were not run,
    // and ends within seconds: before, each fragment took a worker's turn and the non-reader's send
    // held the stop for good.
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.closeIdleAfterWaiting = VornPlatform::BootStepApi::closeIdleAfterWaiting;
    auto stopping = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings);
    stopping->start();
    const int port = stopping->port();
    const auto inFlight = greetedSending(port, 49, "Test hold {}\n");
    ASSERT_EQ(inFlight.size(), 49u);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == 49; }));
    Vorn::Test::LineClient nonReader(port, 4096);
    const std::string request = "Test raw \"" + std::string(8 * 1024 * 1024, 'x') + "\"\n";
    std::thread sender([&] { nonReader.send(request); });
    const auto waiting = greetedSending(port, 3, "Test raw [1]\n");
    ASSERT_EQ(waiting.size(), 3u);
    {
        Vorn::Test::ClientFlood fragments(port, 950, "Platform getMe", false, true);
        const auto began = std::chrono::steady_clock::now();
        stopping->stopAsync();
        for (auto& client : waiting) {
            EXPECT_EQ(client->readLine(10s).value_or("(closed)") + "\n", notRun("Test", "raw"));
        }
        const auto told = std::chrono::steady_clock::now() - began;
        service->release();
        for (auto& client : inFlight) {
            EXPECT_EQ(client->readLine(10s).value_or("none"), R"({"result":0})");
        }
        const bool stopped = Vorn::Test::waitFor([&] { return stopping->stopped(); }, 8s);
        std::cout
            << "[ measured ] the waiting calls were told after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(told).count() << " ms, the server "
            << (stopped ? "stopped" : "did not stop") << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
        // Well under a second on an idle machine.
        EXPECT_LT(told, 6s);
        EXPECT_TRUE(stopped);
    }
    nonReader.shutdownNow();
    stopping->stop();
    sender.join();
}

TEST_F(RpcServerTest, AClientThatKeepsSendingBehindItsWaitingCallDoesNotHoldTheStop)
{
    // Every worker holds a call, and a client whose whole call waits for one keeps sending behind it
    // for a minute. The stop tells it its call was not run and ends within seconds: before, the
    // stop took in what it sent for as long as it sent, and every worker waiting to run a connection
    // waited with it.
    auto stopping = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options("API RPC Server"));
    stopping->start();
    const int port = stopping->port();
    const auto inFlight = greetedSending(port, 50, "Test hold {}\n");
    ASSERT_EQ(inFlight.size(), 50u);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == 50; }));
    // Twenty such clients, so the server's reads cannot keep up with them.
    const auto streamers = greetedSending(port, 20, "Test raw [1]\n");
    ASSERT_EQ(streamers.size(), 20u);
    std::atomic<bool> sending = true;
    std::vector<std::atomic<int64_t>> sent(streamers.size());
    std::vector<std::thread> feeders;
    for (size_t i = 0; i < streamers.size(); ++i) {
        feeders.emplace_back([&sending, client = streamers[i].get(), &bytes = sent[i]] {
            const std::string chunk(64 * 1024, 'y');
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (sending && std::chrono::steady_clock::now() < until && client->send(chunk)) {
                bytes += static_cast<int64_t>(chunk.size());
            }
        });
    }
    const auto began = std::chrono::steady_clock::now();
    stopping->stopAsync();
    // The calls in flight end as the stop begins, so workers are free for the streamers' turns.
    service->release();
    std::vector<std::string> told;
    int64_t mostSentWhenTold = 0;
    for (size_t i = 0; i < streamers.size(); ++i) {
        told.push_back(streamers[i]->readLine(90s).value_or("(closed)") + "\n");
        mostSentWhenTold = std::max(mostSentWhenTold, sent[i].load());
    }
    const bool stopped = Vorn::Test::waitFor([&] { return stopping->stopped(); }, 90s);
    const auto took = std::chrono::steady_clock::now() - began;
    sending = false;
    for (auto& streamer : streamers) {
        streamer->shutdownNow();
    }
    for (auto& feeder : feeders) {
        feeder.join();
    }
    std::cout << "[ measured ] the server stopped after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; a streamer had sent "
              << mostSentWhenTold / (1024 * 1024) << " MiB at most when told\n";
    for (const std::string& line : told) {
        EXPECT_EQ(line, notRun("Test", "raw"));
    }
    EXPECT_TRUE(stopped);
    // Decided on bytes, not on time: each streamer is told once the server has taken in what waited
    // as the stop began (tens of MiB at most, buffers included), not after all it kept sending (the
    // fault let them send 18-25 GiB, for the whole minute, on an idle machine).
    EXPECT_LT(mostSentWhenTold, int64_t{1} << 30);
    stopping->stop();
}

TEST_F(RpcServerTest, IdleClientIsClosedAfterTheTimeoutWithoutAnError)
{
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.timeout = std::chrono::milliseconds(300);
    auto withTimeout = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings);
    withTimeout->start();
    const auto started = std::chrono::steady_clock::now();
    const auto result = php("$s = stream_socket_client('tcp://127.0.0.1:" + std::to_string(withTimeout->port()) +
                            "', $errno, $error, 10);\nstream_set_timeout($s, 90);\necho fgets($s);\n"
                            "var_export(fgets($s));\n");
    EXPECT_EQ(result.out, kGreeting + "false");
    // About the 300 ms; a server that left the client to its own time-out, a minute and a half.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    withTimeout->stop();
    EXPECT_EQ(log->getAndClear().find("threw"), std::string::npos);
}

TEST_F(RpcServerTest, RefusesAClientOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "switching a client to another user needs root";
    }
    const auto stranger =
        socat("Test raw {}\n", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(stranger.out, "") << stranger.err;
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        return log->getAndClear().find("TCP connection is not allowed from this local user") != std::string::npos;
    }));
    // The host's own user is still served.
    EXPECT_EQ(socat("Test raw {}\n").out, kGreeting + raw(R"("{}")"));
}

} // namespace

TEST_F(RpcServerTest, LinesBeyondTheMemoryBudgetGetAnErrorWhileOthersAreServed)
{
    // A budget of 12 MiB: a 3 MiB line fits with what its call costs besides (twice its size), a
    // second one at the same time does not.
    auto budgeted = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options("API RPC Server"),
                                                                   12 * 1024 * 1024);
    budgeted->start();
    const auto result = php("$port = " + std::to_string(budgeted->port()) + R"(;
        $open = function () use ($port) {
            $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
            stream_set_timeout($s, 20);
            fgets($s);
            return $s;
        };
        $first = $open();
        $second = $open();
        // The first line is held back before its LF, so both are in flight at once.
        $big = '"' . str_repeat('x', 3 * 1024 * 1024) . '"';
        fwrite($first, "Test raw $big");
        fflush($first);
        usleep(300000);
        fwrite($second, "Test raw $big\n");
        echo substr(fgets($second), 0, 89), "\n";
        fwrite($first, "\n");
        echo strlen(fgets($first)), "\n";
        // Once the lines are answered the budget is free again: a small request still passes.
        $third = $open();
        fwrite($third, "Test raw [1]\n");
        echo fgets($third);
    )");
    EXPECT_EQ(result.out, R"({"result":1359,"errMsg":"Request lines in flight exceed the memory budget of the server",)"
                          "\n" +
                              std::to_string(std::string(R"({"result":0,"data":"\")").size() + 3 * 1024 * 1024 +
                                             std::string(R"(\""})").size() + 1) +
                              "\n" + raw(R"("[1]")"))
        << result.err;
    budgeted->stop();
}

TEST_F(RpcServerTest, AWorkersLinesCountInThePartOfWhomItServes)
{
    using Vorn::Platform::Caller;
    // One connection of a child process standing for a PHP worker of the host, which keeps its
    // connection from request to request; whom it serves changes between its lines.
    struct Row {
        const char* name;
        bool serving; ///< whether a worker serves a request (the list of workers is given only then)
        Caller served;
        bool outside; ///< held to the clients' part, not to the whole alone
    };
    const Row rows[] = {
        {"sent while no worker serves: a client, and nobody is asked", false, Caller::unknown(), true},
        {"serving the host's own call", true, Caller::inProcess(), false},
        {"serving a client's call: that client's", true, Caller::newApiClient(), true},
        {"serving nothing (a process that took the idle worker's connection)", true, Caller::unknown(), true},
        {"serving the host's own call again", true, Caller::inProcess(), false},
    };
    std::mutex mutex;
    pid_t worker = -1;
    const Row* current = &rows[0];
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.callerOfHostWorker = [&](pid_t pid) -> std::optional<Caller> {
        std::lock_guard lock(mutex);
        if (pid != worker) {
            return std::nullopt;
        }
        return current->serving ? current->served : Caller::unknown();
    };
    settings.hostWorkerProcesses = [&] {
        std::lock_guard lock(mutex);
        return current->serving ? std::vector<pid_t>{worker} : std::vector<pid_t>{};
    };
    const auto budget =
        std::make_shared<VornPlatform::Api::LineBudget>(VornPlatform::Api::RpcServer::defaultLineBudget);
    auto sorting = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings, budget);
    sorting->start();
    // Sends line N once the test opens the named pipe "goN" to write, and prints its reply.
    Vorn::Test::TempDir gates;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        ASSERT_EQ(::mkfifo((gates.path() / ("go" + std::to_string(i))).c_str(), 0600), 0);
    }
    Vorn::Test::ChildProcess client({"/usr/bin/php", "-n", "-r",
                                     "$port = " + std::to_string(sorting->port()) + "; $dir = '" +
                                         gates.path().string() + "'; $rows = " + std::to_string(std::size(rows)) +
                                         R"(;
        $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 30);
        stream_set_timeout($s, 60);
        fgets($s);
        for ($i = 0; $i < $rows; ++$i) {
            fclose(fopen("$dir/go$i", 'r')); // a named pipe: open to read waits for the test's write end
            fwrite($s, 'Test hold {"pad":"' . str_repeat('p', 4096) . "\"}\n");
            echo "replied $i ", fgets($s);
        }
    )"});
    {
        std::lock_guard lock(mutex);
        worker = client.pid();
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        {
            std::lock_guard lock(mutex);
            current = &rows[i];
        }
        {
            // Returns once the client opened it to read: line i is on its way.
            const int opened = ::open((gates.path() / ("go" + std::to_string(i))).c_str(), O_WRONLY);
            ASSERT_GE(opened, 0);
            ::close(opened);
        }
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == static_cast<int>(i) + 1; }));
        // Held while its call runs: in the clients' part too, or in the whole alone.
        EXPECT_GT(budget->used(), 4096u);
        EXPECT_EQ(budget->usedByClients(), rows[i].outside ? budget->used() : 0u);
        service->release();
        ASSERT_TRUE(client.waitForOutput("replied " + std::to_string(i) + " {\"result\":0")) << client.out();
    }
    sorting->stop();
}

TEST_F(RpcServerTest, WaitingClientTakesTheWorkerOfTheIdleOneNotOfTheBusyOne)
{
    engine->addQueue("rpc/two", 2);
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.connectionQueue = "rpc/two";
    settings.closeIdleAfterWaiting = std::chrono::milliseconds(200);
    auto twoWorkers = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings);
    twoWorkers->start();
    const auto result = php("$port = " + std::to_string(twoWorkers->port()) + R"(;
        $open = function () use ($port) {
            $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, 10);
            stream_set_timeout($s, 20);
            return $s;
        };
        $idle = $open();
        echo fgets($idle);
        $busy = $open();
        echo fgets($busy);
        fwrite($busy, "Test hold {}\n");
        // Both workers are taken: the next client waits, then the idle one is closed for it.
        $waiting = $open();
        echo fgets($waiting);
        fwrite($waiting, "Test raw [2]\n");
        echo fgets($waiting);
        var_export(fgets($idle));
        echo "\n";
    )");
    EXPECT_EQ(result.out, kGreeting + kGreeting + kGreeting + raw(R"("[2]")") + "false\n") << result.err;
    // The busy call was never cut: it still gets its answer.
    EXPECT_EQ(service->inside(), 1);
    service->release();
    twoWorkers->stop();
}

TEST_F(RpcServerTest, MakingRoomNeverLosesTheReplyOfAWriteThatRan)
{
    // Twelve clients on four workers, each incrementing a counter of its own and reconnecting when
    // closed to make room: after every close, its counter holds exactly the last value it was told.
    engine->addQueue("rpc/four", 4);
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.connectionQueue = "rpc/four";
    settings.closeIdleAfterWaiting = std::chrono::milliseconds(1); // rooms made as often as can be
    auto crowded = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings);
    crowded->start();
    const int port = crowded->port();
    constexpr int kClients = 12;
    struct Tally {
        int acknowledged = 0;
        int closes = 0;
        int lost = 0; // closes after which the counter was not the last acknowledged value
        std::string failure;
    };
    std::vector<Tally> tallies(kClients);
    // The clients go on until connections were closed to make room this often (4-7 s in a Debug build
    // beside other work, up to 38 s under AddressSanitizer on two loaded cores); only a hang reaches
    // the bound.
    constexpr int kCloses = 30;
    std::atomic<int> closesSeen{0};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    const auto goOn = [&] { return closesSeen.load() < kCloses && std::chrono::steady_clock::now() < giveUp; };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string key = "counter-" + std::to_string(i);
            const std::string request = R"(DataStore incKey {"key":")" + key + "\"}\n";
            Tally& tally = tallies[static_cast<std::size_t>(i)];
            int last = 0;
            try {
                while (goOn()) {
                    Vorn::Test::LineClient client(port);
                    bool open = client.readLine().has_value();
                    while (open && goOn()) {
                        std::optional<std::string> reply;
                        open = client.send(request) && (reply = client.readLine()).has_value();
                        if (open) {
                            last = std::stoi(reply->substr(reply->find("\"data\":") + 7));
                            ++tally.acknowledged;
                        }
                    }
                    if (!open) {
                        ++tally.closes;
                        closesSeen.fetch_add(1);
                        const int stored = std::stoi(store->key(key).value_or("0"));
                        if (stored != last) {
                            ++tally.lost;
                            last = stored;
                        }
                    }
                }
            } catch (const std::exception& e) {
                tally.failure = e.what();
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    Tally all;
    for (const Tally& tally : tallies) {
        all.acknowledged += tally.acknowledged;
        all.closes += tally.closes;
        all.lost += tally.lost;
        EXPECT_EQ(tally.failure, "");
    }
    std::cout << "acknowledged=" << all.acknowledged << " closes=" << all.closes << " lost=" << all.lost << "\n";
    EXPECT_GE(all.closes, kCloses) << "connections were not closed to make room within minutes: a hang";
    EXPECT_EQ(all.lost, 0) << log->getAndClear();
    crowded->stop();
}

TEST_F(RpcServerTest, ClientsThatTrickleALineOrNeverReadMakeRoomForANormalOne)
{
    // Two workers at the host's own grace, twice as many hostile clients of each kind: a normal
    // client is still answered within seconds (eight on a machine running three times as many
    // threads as it has cores). Before, it was not answered while they stayed.
    engine->addQueue("rpc/two", 2);
    VornPlatform::Api::Options settings = options("API RPC Server");
    settings.connectionQueue = "rpc/two";
    settings.closeIdleAfterWaiting = VornPlatform::BootStepApi::closeIdleAfterWaiting;
    auto twoWorkers = std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, settings);
    twoWorkers->start();
    const int port = twoWorkers->port();
    const auto answeredWithin = [&] {
        const auto started = std::chrono::steady_clock::now();
        Vorn::Test::LineClient normal(port);
        EXPECT_EQ(normal.readLine(45s).value_or("none") + "\n", kGreeting);
        EXPECT_TRUE(normal.send("Test raw [1]\n"));
        EXPECT_EQ(normal.readLine(45s).value_or("none") + "\n", raw(R"("[1]")"));
        const auto waited = std::chrono::steady_clock::now() - started;
        std::cout << "normal client answered after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
        return waited;
    };
    {
        SCOPED_TRACE("tricklers inside a line");
        Vorn::Test::TricklingClients tricklers(port, 4, "Test raw \"", 1s);
        // Both workers are theirs once two were greeted.
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            int greeted = 0;
            for (int i = 0; i < 4; ++i) {
                greeted += tricklers.received(i).empty() ? 0 : 1;
            }
            return greeted >= 2;
        }));
        EXPECT_LT(answeredWithin(), 40s);
    }
    {
        SCOPED_TRACE("clients that never read their replies");
        // Each reply is larger than what the sockets buffer between the server and a client that
        // takes in little: its write blocks.
        const std::string request = "Test raw \"" + std::string(8 * 1024 * 1024, 'x') + "\"\n";
        std::vector<std::unique_ptr<Vorn::Test::LineClient>> nonReaders;
        for (int i = 0; i < 4; ++i) {
            nonReaders.push_back(std::make_unique<Vorn::Test::LineClient>(port, 4096));
        }
        std::vector<std::thread> senders;
        for (auto& nonReader : nonReaders) {
            senders.emplace_back([&nonReader, &request] { nonReader->send(request); });
        }
        EXPECT_LT(answeredWithin(), 40s);
        twoWorkers->stop(); // ends the sends still blocked
        for (std::thread& sender : senders) {
            sender.join();
        }
    }
}
