// End to end through the real host: a signed plug-in opens an HTTP server through
// "HttpServerManager" and answers its requests through the hand-off sockets; curl is the client.
#include "support/HostFolder.h"
#include "support/LineClient.h"
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Http/HttpService.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <regex>

namespace {

namespace fs = std::filesystem;

class HttpHandOffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const VornPlatform::Test::HostFolder folder(dir(), VORN_PLATFORM_TEST_HOST, {"plugin_http"});
        folder.configure();
        std::vector<std::string> env = {"PROBE_CALL=Web.open"};
        if (!runtimeDir.empty()) {
            env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        }
        host = std::make_unique<Vorn::Test::ChildProcess>(folder.argv(), env);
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
    // curl waits 90 s at most: a host that left an answer to curl's own limit would take that long,
    // far beyond the bounds of the tests.
    std::string curl(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "90", "-w", " %{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Vorn::Test::runChild(argv, {}, {}, std::chrono::seconds(120)).out;
    }

    // What the server sends back for the raw bytes of `request` until it closes the connection.
    std::string raw(const std::string& request)
    {
        const std::string script = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(sys.argv[2].encode("latin1"))
while True:
    b = s.recv(65536)
    if not b:
        break
    sys.stdout.buffer.write(b)
)";
        return Vorn::Test::runChild({"/usr/bin/python3", "-c", script, std::to_string(port), request}).out;
    }

    // Lets the plug-in's waiting request go on.
    void openGate(const std::string& name) { Vorn::Test::writeFile(dir() / name, ""); }
    std::string gate(const std::string& name) const { return "?gate=" + (dir() / name).string(); }

    Vorn::Test::TempDir m_dir;
    std::unique_ptr<Vorn::Test::ChildProcess> host;
    int port = 0;
    std::string runtimeDir; // the host's XDG_RUNTIME_DIR when set
};

// The host's runtime folder is so long that the hand-off socket names do not fit a socket path.
class HttpHandOffLongPathTest : public HttpHandOffTest {
protected:
    void SetUp() override
    {
        const fs::path base = m_runtime.path();
        const fs::path folder = base / std::string(50 - std::min<size_t>(base.string().size() + 1, 40), 'r');
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        runtimeDir = folder.string();
        HttpHandOffTest::SetUp();
    }

    Vorn::Test::TempDir m_runtime;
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
    const std::string upload = "@" + (dir() / "big.bin").native();
    EXPECT_EQ(curl({"--data-binary", upload, url("/big")}), "POST /big " + big + " 200");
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
    // Two limits of 5 s for the plug-in to connect; without them, each call waits for curl's own 90 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
}

TEST_F(HttpHandOffTest, ServersCloseBeforeThePluginsGo)
{
    EXPECT_EQ(curl({url("/x")}), "GET /x  200");
    host->signal(SIGINT);
    host->wait();
    const std::string out = host->out();
    const size_t closed = out.find("| Web | TCP server is stopped");
    const size_t deinit = out.find("http plug-in deinit");
    ASSERT_NE(closed, std::string::npos) << out;
    ASSERT_NE(deinit, std::string::npos) << out;
    EXPECT_LT(closed, deinit) << out;
    host.reset();
}

TEST_F(HttpHandOffTest, GatewayErrorsCarryNoPluginHeaders)
{
    struct Case {
        std::string path;
        const char* status;
    };
    const Case cases[] = {
        {"/throw-after-connect", "502"},
        {"/garbage", "502"},
        {"/gzip", "502"},
        {"/cut-body", "502"},
        {"/stall-body" + gate("stall"), "504"},
        // No protocol switch through the hand-off, and no status outside 100-599.
        {"/interim?status=101", "502"},
        {"/interim?status=600", "502"},
        {"/interim?status=099", "502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = curl({"-D", "-", "-o", "/dev/null", url(c.path)});
        EXPECT_EQ(out.substr(out.size() - 4), std::string(" ") + c.status) << out;
        EXPECT_EQ(out.find("X-Plugin"), std::string::npos) << out;
    }
    openGate("stall");
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
}

TEST_F(HttpHandOffTest, ChunkedResponsesArePassedOnAsTheyArrive)
{
    // The plug-in writes its second part only once the client has shown the first.
    Vorn::Test::ChildProcess client({"/usr/bin/curl", "-sS", "-N", "--max-time", "20", url("/drip" + gate("drip"))});
    ASSERT_TRUE(client.waitForOutput("part1", std::chrono::seconds(15))) << client.out();
    EXPECT_EQ(client.out(), "part1");
    openGate("drip");
    const Vorn::Test::ChildResult result = client.wait(std::chrono::seconds(20));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "part1part2");

    // Bad framing after the head: what came before is passed on, the response is left incomplete.
    const Vorn::Test::ChildResult bad =
        Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", url("/bad-chunk")});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out, "part1");
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
}

TEST_F(HttpHandOffTest, LongDownloadsAreNotCut)
{
    // The limit of 10 s without progress is no limit on a transfer that keeps moving: about 12 s
    // to a client reading at 5 MB/s (more than the socket buffers hold), and at full speed. (The
    // limit also covers the wait for the plug-in's head, which a loaded machine stretched past 5 s;
    // the plug-in's connecting has its default 5 s, as 2.5 s were passed too.)
    for (const char* rate : {"5M", "1G"}) {
        SCOPED_TRACE(rate);
        const Vorn::Test::ChildResult result =
            Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "60", "--limit-rate", rate, "-o", "/dev/null",
                                  "-w", "%{size_download} %{http_code}", url("/download?size=60000000")},
                                 {}, {}, std::chrono::seconds(90));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "60000000 200") << host->out();
    }
    // Nor is the host's hold of what the client has not taken yet, full for most of this transfer: a
    // reader at 200 KB/s moves the socket buffers a megabyte or so at a time, seconds apart, yet it
    // reads all along.
    const std::string reader = R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(b"GET /download?size=10000000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
got, start = 0, time.monotonic()
while True:
    b = s.recv(16384)
    if not b:
        break
    got += len(b)
    time.sleep(max(0.0, start + got / 200000 - time.monotonic()))
print(got)
)";
    const Vorn::Test::ChildResult slow = Vorn::Test::runChild({"/usr/bin/python3", "-c", reader, std::to_string(port)},
                                                              {}, {}, std::chrono::seconds(120));
    EXPECT_GT(std::stoll("0" + slow.out), 10000000) << slow.out << slow.err << host->out();
}

TEST_F(HttpHandOffTest, PluginThatTakesNoBodyGetsTheClientA504)
{
    Vorn::Test::writeFile(dir() / "upload.bin", std::string(20 << 20, 'u'));
    const auto started = std::chrono::steady_clock::now();
    const std::string upload = "@" + (dir() / "upload.bin").native();
    EXPECT_EQ(curl({"--data-binary", upload, url("/noread" + gate("noread"))}), " 504");
    // The response limit of 10 s; without it, curl's own 90 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    openGate("noread");
    EXPECT_EQ(curl({"--data-binary", "next", url("/next")}), "POST /next next 200");
}

TEST_F(HttpHandOffLongPathTest, HandOffWorksWhenSocketNamesAreCut)
{
    EXPECT_EQ(curl({url("/hello")}), "GET /hello  200");
    EXPECT_EQ(curl({"--data-binary", "posted", url("/echo")}), "POST /echo posted 200");
}

TEST_F(HttpHandOffTest, ResponsesWithoutABodyKeepTheConnectionInStep)
{
    // Each exchange on a connection of its own, followed by a second request on it: a body read or
    // sent where there is none would delay the first answer or garble the second.
    const std::string script = R"(
import http.client, sys
port, gate = int(sys.argv[1]), sys.argv[2]
def exchange(conn, method, path, raw=None):
    if raw is None:
        conn.request(method, path)
    else:
        conn.putrequest(method, path)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        conn.send(raw)
    r = conn.getresponse()
    return "%d %s %r" % (r.status, r.getheader("Content-Length"), r.read().decode())
cases = [("HEAD", "/bodyless?status=200&length=%d" % n) for n in (100, 100000)]
cases += [("GET", "/bodyless?status=%d&length=%d" % (s, n)) for s in (204, 304) for n in (100, 100000)]
cases += [("HEAD", "/head-with-body"), ("HEAD", "/hello"), ("GET", "/chunk-ext"), ("POST", "/echo")]
for method, path in cases:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    raw = b"5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n" if method == "POST" else None
    try:
        first = exchange(conn, method, path + "&gate=" + gate if "bodyless" in path else path, raw)
        # A chunked response ends the connection: it is not followed.
        print(method, path, "->", first, "" if path == "/chunk-ext" else "| " + exchange(conn, "GET", "/after"))
    except Exception as e:
        print(method, path, "->", type(e).__name__, e)
)";
    const Vorn::Test::ChildResult result =
        Vorn::Test::runChild({"/usr/bin/python3", "-c", script, std::to_string(port), (dir() / "bodyless").string()},
                             {}, {}, std::chrono::seconds(60));
    openGate("bodyless");
    const std::string after = " | 200 11 'GET /after '\n";
    EXPECT_EQ(result.out, "HEAD /bodyless?status=200&length=100 -> 200 100 ''" + after +
                              "HEAD /bodyless?status=200&length=100000 -> 200 100000 ''" + after +
                              "GET /bodyless?status=204&length=100 -> 204 100 ''" + after +
                              "GET /bodyless?status=204&length=100000 -> 204 100000 ''" + after +
                              "GET /bodyless?status=304&length=100 -> 304 100 ''" + after +
                              "GET /bodyless?status=304&length=100000 -> 304 100000 ''" + after +
                              "HEAD /head-with-body -> 200 5 ''" + after + "HEAD /hello -> 200 12 ''" + after +
                              "GET /chunk-ext -> 200 None 'helloabc' \n" + "POST /echo -> 200 16 'POST /echo hello'" +
                              after)
        << result.err << host->out();
}

TEST_F(HttpHandOffTest, PluginFailingMidBodyOnlyEndsTheConnection)
{
    // Half of the announced 2,000,000 bytes, then the plug-in is gone: the client sees a cut
    // transfer of exactly those bytes, never a status of ours inside the body.
    const fs::path file = dir() / "cut.bin";
    const Vorn::Test::ChildResult result =
        Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", file.string(), "-w", "%{http_code}",
                              url("/cut-download?size=2000000")});
    EXPECT_EQ(result.exitCode, 18) << result.err; // "transfer closed with outstanding read data remaining"
    EXPECT_EQ(result.out, "200");
    const std::string received = Vorn::Test::readFile(file);
    EXPECT_EQ(received.size(), 1000000u);
    EXPECT_EQ(received.find_first_not_of('c'), std::string::npos);
    EXPECT_TRUE(host->waitForOutput("HTTP request handler broke off its response; the client's connection is closed"))
        << host->out();
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
}

TEST_F(HttpHandOffTest, InterimAnswersOfThePluginAreNotTheResponse)
{
    // Pipelined: the final answer of the first request, then the second one's; an interim head
    // relayed as the answer would put its successor where the second response belongs.
    for (const char* statuses : {"100", "102", "103", "100,103,100"}) {
        SCOPED_TRACE(statuses);
        const std::string out = raw(std::string("GET /interim?status=") + statuses + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                                    "GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        const std::regex status(R"(HTTP/1\.1 (\d+))");
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
            found.push_back((*it)[1]);
        }
        EXPECT_EQ(found, (std::vector<std::string>{"200", "200"})) << out;
        EXPECT_NE(out.find("\r\n\r\nfinalHTTP/1.1 200"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 11), "GET /after ") << out;
        EXPECT_EQ(out.find("X-Plugin"), std::string::npos) << out;
    }
}

TEST_F(HttpHandOffTest, ChunkedRelaysEndTheConnectionAndSaySo)
{
    // HTTP/1.1 gets the chunks; HTTP/1.0 knows none and gets the body ended by the connection's end.
    const std::string chunked = raw("GET /chunk-ext HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("Connection: close\r\n"), std::string::npos) << chunked;
    EXPECT_EQ(chunked.substr(chunked.find("\r\n\r\n")), "\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n") << chunked;
    const std::string plain = raw("GET /chunk-ext HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(plain.find("Transfer-Encoding"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Connection: close\r\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.substr(plain.find("\r\n\r\n")), "\r\n\r\nhelloabc") << plain;
}

TEST_F(HttpHandOffTest, ContentCodingsPassThrough)
{
    const std::string out = curl({"-D", "-", url("/gzipped")});
    EXPECT_NE(out.find("Content-Encoding: gzip\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 8), std::string("\x1f\x8b\x08\x00", 4) + " 200") << out;
}

TEST_F(HttpHandOffTest, ClientsLeavingMidBodyWriteAFewLinesASecond)
{
    // Each client announces a body, sends part of it and leaves: the plug-in's call then fails on
    // the sockets closed under it. Neither that nor the connection's end is the handler's error,
    // and a flood of them writes a few lines a second; a failure of the handler's own afterwards
    // is still logged.
    const std::string script = R"(
import socket, sys
for i in range(int(sys.argv[2])):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
    s.close()
)";
    const auto started = std::chrono::steady_clock::now();
    const auto flood = Vorn::Test::runChild({"/usr/bin/python3", "-c", script, std::to_string(port), "400"});
    ASSERT_EQ(flood.exitCode, 0) << flood.err;
    EXPECT_EQ(curl({url("/after")}), "GET /after  200");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const auto lines = [&](const std::string& text) {
        const std::string out = host->out();
        int count = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    // Each kind at most ten a second.
    for (const char* kind : {"HTTP request handler", "TCP connection failed"}) {
        EXPECT_LE(lines(kind), 10 * (seconds.count() + 2)) << kind << "\n" << host->out();
    }
    EXPECT_EQ(lines("| ERROR"), 0) << host->out();
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            curl({url("/throw")});
            return lines("HTTP request handler failed | refused on purpose") > 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(200)))
        << host->out();
}

TEST(HttpServerManagerTest, ServersTakeNoWorkerOfTheHostAndTheirNumberIsBounded)
{
    // Each server's accept loop once ran on the host's "platform/services" (100 workers): the 94th
    // start never answered, nor did anything else the host runs there.
    const Vorn::Test::TempDir dir;
    VornPlatform::Test::RpcHost host(dir.path(), VORN_PLATFORM_EXE, {"plugin_http", "plugin_good"});
    ASSERT_TRUE(host.booted()) << host.process().out();
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // One answer within the limit, or "(none)": a start that waits for a worker never answers.
    const auto call = [&](const std::string& line) { return host.call(line, std::chrono::seconds(20)); };
    // Started by a C++ plug-in of its own: an API client holds a quarter of the bound.
    const std::string start = R"(Good callOwn {"service":"HttpServerManager","operation":"startServer","params":)"
                              R"({"tcpServer":{"name":"Many","port":null,"localhostOnly":true},)"
                              R"("handler":{"service":"Web","operation":"handle"}}})";
    std::vector<int> ports;
    const auto startOne = [&] {
        const std::string reply = call(start);
        std::smatch found;
        if (!std::regex_search(reply, found, std::regex(R"(^\{"result":0,"data":\{"port":(\d+)\}\}$)"))) {
            return reply;
        }
        ports.push_back(std::stoi(found[1]));
        return std::string();
    };

    const auto starting = Clock::now();
    Clock::duration slowestStart{};
    for (int i = 0; i < 120; ++i) {
        const auto asked = Clock::now();
        const std::string failure = startOne();
        ASSERT_EQ(failure, "") << "server " << i + 1;
        slowestStart = std::max(slowestStart, Clock::now() - asked);
    }
    const auto started120 = Clock::now() - starting;
    // The host's calls stay answered, and no accept loop holds a worker of its own queue.
    auto asked = Clock::now();
    const std::string info = call("TaskQueue getInfo {}");
    const auto infoTook = Clock::now() - asked;
    ASSERT_EQ(info.rfind(R"({"result":0,)", 0), 0u) << info;
    const Vorn::Variant queues = Vorn::Json::parse(info)["data"]["queues"];
    EXPECT_LT(queues["platform/services"].size(), 20u) << info.substr(0, 2000);
    EXPECT_EQ(Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", " %{http_code}",
                                    "http://127.0.0.1:" + std::to_string(ports.back()) + "/last"})
                  .out,
              "GET /last  200");
    asked = Clock::now();
    const std::string next = call(start);
    const auto nextTook = Clock::now() - asked;
    EXPECT_EQ(next.rfind(R"({"result":0,"data":{"port":)", 0), 0u) << next;
    std::cout << "120 servers started in " << ms(started120) << " ms (slowest start " << ms(slowestStart)
              << " ms); TaskQueue getInfo answered in " << ms(infoTook) << " ms; the 121st start answered in "
              << ms(nextTook) << " ms: " << next << "\n";

    // Up to the bound, then a clear refusal; a stopped server makes room again.
    for (int i = static_cast<int>(ports.size()) + 1; i < VornPlatform::Http::HttpService::maxServers; ++i) {
        ASSERT_EQ(startOne(), "") << "server " << i + 1;
    }
    const std::string refused = call(start);
    EXPECT_EQ(
        refused.rfind(R"({"result":1359,"errMsg":"Too many HTTP servers are open: stopServer frees one | servers=)" +
                          std::to_string(VornPlatform::Http::HttpService::maxServers) +
                          " | maximum=" + std::to_string(VornPlatform::Http::HttpService::maxServers) +
                          "\",\"errRef\":\"invalidOperation\"",
                      0),
        0u)
        << refused;
    EXPECT_EQ(call("HttpServerManager stopServer {\"port\":" + std::to_string(ports.back()) + "}"), R"({"result":0})");
    ports.pop_back();
    EXPECT_EQ(startOne(), "");
    std::cout << "servers at the bound: " << VornPlatform::Http::HttpService::maxServers << "; the next: " << refused
              << "\n";

    const auto ended = host.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
    EXPECT_EQ(ended.out.find("did not stop in time"), std::string::npos) << ended.out;
}

TEST(HttpServerManagerTest, ANumberBeyondThePortsIsRefusedNotTakenForAPort)
{
    // Shipped settings. 2^32 + P was read as P: stopServer answered success and stopped the server
    // on P; a start took a port "str" or a time limit of -1.
    const Vorn::Test::TempDir dir;
    VornPlatform::Test::RpcHost host(dir.path(), VORN_PLATFORM_EXE, {"plugin_http"});
    ASSERT_TRUE(host.booted()) << host.process().out();
    const auto call = [&](const std::string& line) { return host.call(line, std::chrono::seconds(20)); };
    const std::string start = R"(HttpServerManager startServer {"tcpServer":{"name":"Kept","port":null,)"
                              R"("localhostOnly":true},"handler":{"service":"Web","operation":"handle"}})";
    const std::string started = call(start);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(started, found, std::regex(R"(^\{"result":0,"data":\{"port":(\d+)\}\}$)")))
        << started;
    const int64_t port = std::stoi(found[1]);

    const std::string refused =
        call("HttpServerManager stopServer {\"port\":" + std::to_string(port + (1LL << 32)) + "}");
    EXPECT_EQ(
        refused.rfind(R"({"result":1359,"errMsg":"Invalid parameter | parameter=port | expected=an integer from 0 )"
                      R"(to 65535 | got=)" +
                          std::to_string(port + (1LL << 32)) + R"(","errRef":"invalidOperation")",
                      0),
        0u)
        << refused;
    const auto get = [&] {
        return Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", " %{http_code}",
                                     "http://127.0.0.1:" + std::to_string(port) + "/still"})
            .out;
    };
    EXPECT_EQ(get(), "GET /still  200");
    for (const auto& [params, parameter] :
         {std::pair{R"({"tcpServer":{"port":"str"},"handler":{"service":"Web","operation":"handle"}})",
                    "tcpServer.port"},
          std::pair{R"({"tcpServer":{"port":null},"handler":{"service":"Web","operation":"handle"},)"
                    R"("connectTimeout":-1})",
                    "connectTimeout"}}) {
        const std::string answer = call(std::string("HttpServerManager startServer ") + params);
        EXPECT_EQ(answer.rfind(
                      std::string(R"({"result":1359,"errMsg":"Invalid parameter | parameter=)") + parameter + " | ", 0),
                  0u)
            << answer;
    }
    EXPECT_EQ(call("HttpServerManager stopServer {\"port\":" + std::to_string(port) + "}"), R"({"result":0})");

    const auto ended = host.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

TEST(HttpServerManagerTest, AServerOnAPortTakenIsReplacedAndAServerGoneGivesBackItsQueue)
{
    // Shipped settings. A second start on the port a server of the service held was refused ("Address
    // already in use"); every failed start logged an Error from its accept task and left its
    // connection queue, and every server stopped left its queue and its name.
    const Vorn::Test::TempDir dir;
    VornPlatform::Test::RpcHost host(dir.path(), VORN_PLATFORM_EXE, {"plugin_http"});
    ASSERT_TRUE(host.booted()) << host.process().out();
    const auto call = [&](const std::string& line) { return host.call(line, std::chrono::seconds(30)); };
    const auto start = [&](const std::string& name, const std::string& port) {
        return call(R"(HttpServerManager startServer {"tcpServer":{"name":")" + name + R"(","port":)" + port +
                    R"(,"localhostOnly":true},"handler":{"service":"Web","operation":"handle"}})");
    };
    const auto queues = [&] {
        const std::string info = call("TaskQueue getInfo {}");
        std::vector<std::string> names;
        const Vorn::Variant found = Vorn::Json::parse(info)["data"]["queues"];
        for (const auto& member : found.mapContent("queues")) {
            if (member.first.find(" Connections") != std::string::npos) {
                names.push_back(member.first);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto get = [&](int port) {
        return Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", " %{http_code}",
                                     "http://127.0.0.1:" + std::to_string(port) + "/here"})
            .out;
    };

    const int port = Vorn::Test::freeTcpPort();
    const std::string opened = R"({"result":0,"data":{"port":)" + std::to_string(port) + "}}";
    EXPECT_EQ(start("Rep A", std::to_string(port)), opened);
    EXPECT_EQ(start("Rep A", std::to_string(port)), opened);
    EXPECT_EQ(get(port), "GET /here  200");
    EXPECT_EQ(start("Rep B", std::to_string(port)), opened);
    EXPECT_EQ(get(port), "GET /here  200");
    EXPECT_EQ(queues(), std::vector<std::string>{"Rep B Connections"});
    EXPECT_EQ(call("HttpServerManager stopServer {\"port\":" + std::to_string(port) + "}"), R"({"result":0})");
    EXPECT_EQ(call("HttpServerManager stopServer {\"port\":" + std::to_string(port) + "}")
                  .rfind(R"({"result":1359,"errMsg":"HTTP server not found","errRef":"serverNotFound")", 0),
              0u);

    // A port another program holds: the start fails and leaves nothing behind.
    const Vorn::Test::HeldTcpPort held;
    for (int i = 0; i < 5; ++i) {
        const std::string refused = start("Occupied " + std::to_string(i), std::to_string(held.port()));
        EXPECT_EQ(refused.rfind(R"({"result":1359,"errMsg":"TCP server cannot listen | port=)" +
                                    std::to_string(held.port()) + " | error=bind: Address already in use",
                                0),
                  0u)
            << refused;
    }
    // Servers started and stopped, two of them sharing a name and so a queue.
    std::vector<int> ports;
    for (int i = 0; i < 20; ++i) {
        const std::string reply = start("Gone " + std::to_string(i % 19), "null");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(reply, found, std::regex(R"("port":(\d+))"))) << reply;
        ports.push_back(std::stoi(found[1]));
    }
    EXPECT_EQ(queues().size(), 19u);
    for (const int open : ports) {
        EXPECT_EQ(call("HttpServerManager stopServer {\"port\":" + std::to_string(open) + "}"), R"({"result":0})");
    }
    EXPECT_EQ(queues(), std::vector<std::string>{});

    // A name is bounded; one within the bound is taken.
    const std::string longName(VornPlatform::Http::HttpService::maxNameLength + 1, 'n');
    const std::string tooLong = start(longName, "null");
    EXPECT_EQ(tooLong.rfind(R"({"result":1359,"errMsg":"Parameter is too long | parameter=tcpServer.name | )"
                            R"(bytes=1025 | maximum=1024","errRef":"invalidOperation")",
                            0),
              0u)
        << tooLong.substr(0, 300);
    EXPECT_EQ(start(longName.substr(1), "null").rfind(R"({"result":0,)", 0), 0u);

    const auto ended = host.stop();
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Task run ended with an error"), std::string::npos) << ended.out;
}
