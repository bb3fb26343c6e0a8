// The debug HTTP API answered to curl: methods, path forms, bodies and the refusals of requests
// a web page could forge.
#include "ApiTestSupport.h"
#include "support/TestSupport.h"

#include "support/LineClient.h"
#include "support/ManualClock.h"

#include <VornPlatform/Api/Connection.h>
#include <VornPlatform/Api/HttpServer.h>
#include <VornPlatform/Api/LineBudget.h>
#include <VornPlatform/Api/RpcServer.h>

#include <utility>

namespace {

using namespace VornPlatform::Api::Test;

class ApiHttpServerTest : public ApiFixture {
protected:
    void SetUp() override
    {
        ApiFixture::SetUp();
        server = std::make_shared<VornPlatform::Api::HttpServer>(manager, log);
        server->start(engine, options("API HTTP Server"));
    }
    void stopServers() override { server->stop(); }

    /// A debug HTTP API and an RPC API sharing `budget`, both started.
    std::pair<std::shared_ptr<VornPlatform::Api::HttpServer>, std::shared_ptr<VornPlatform::Api::RpcServer>>
    startSharing(const std::shared_ptr<VornPlatform::Api::LineBudget>& budget)
    {
        auto http = std::make_shared<VornPlatform::Api::HttpServer>(manager, log, budget);
        VornPlatform::Api::Options httpOptions = options("API HTTP Server");
        httpOptions.connectionQueue = "platform/services";
        http->start(engine, httpOptions);
        auto rpc =
            std::make_shared<VornPlatform::Api::RpcServer>(log, engine, manager, options("API RPC Server"), budget);
        rpc->start();
        return {http, rpc};
    }

    std::shared_ptr<VornPlatform::Api::HttpServer> server;
};

TEST_F(ApiHttpServerTest, AnswersByTheRules)
{
    struct Case {
        std::string name;
        std::vector<std::string> curlArgs; // before the URL
        std::string path;
        int status;
        std::string body;
        std::string input = {}; // the body curl reads from its standard input (@-)
    };
    const std::vector<std::string> json = {"-H", "Content-Type: application/json"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), json.begin(), json.end());
        return args;
    };
    const std::string refused = R"({"result":1359,"errMsg":"Not allowed","errRef":"notAllowed","data":null,)"
                                R"("service":"Test","operation":"refuse"})";
    const std::vector<Case> cases = {
        {"GET is not allowed", {"-X", "GET"}, "/Test/echo", 405, ""},
        {"a call", with({"-d", R"({"a":[1,2]})"}), "/Test/echo", 200, R"({"a":[1,2]})"},
        {"a chunked body", with({"-H", "Transfer-Encoding: chunked", "--data-binary", R"({"text":"abc"})"}),
         "/Test/echo", 200, R"({"text":"abc"})"},
        {"slashes at both ends", with({"-d", "[1]"}), "//Test/echo/", 200, "[1]"},
        {"the query is not part of the path", with({"-d", "[2]"}), "/Test/echo?x=1", 200, "[2]"},
        {"charset parameter",
         {"-H", "Content-Type: Application/JSON; charset=utf-8", "-d", "3"},
         "/Test/echo",
         200,
         "3"},
        {"one part", with({"-d", "{}"}), "/Test", 400, ""},
        {"three parts", with({"-d", "{}"}), "/Test//echo", 400, ""},
        {"unknown service", with({"-d", "{}"}), "/Nobody/echo", 404, ""},
        {"no data", {"-X", "POST"}, "/Test/nothing", 200, "null"},
        {"service error", with({"-d", "{}"}), "/Test/refuse", 500, refused},
        // The proxy turns a plain failure into a service error naming the call.
        {"other failure", with({"-d", "{}"}), "/Test/crash", 500,
         R"({"result":1359,"errMsg":"boom","errRef":"internalServerError","data":null,"service":"Test",)"
         R"("operation":"crash"})"},
        {"a page's request", with({"-H", "Origin: http://page.example", "-d", "{}"}), "/Test/echo", 403, ""},
        {"a body that is not JSON", {"-H", "Content-Type: text/plain", "-d", "{}"}, "/Test/echo", 415, ""},
        {"a form body", {"-d", "a=1"}, "/Test/echo", 415, ""},
        // A client's mistake, not the server's: refused before the service is called.
        {"a body that does not parse", with({"-d", R"({"a":)"}), "/Test/echo", 400, ""},
        {"text after the JSON value", with({"-d", R"({} x)"}), "/Test/echo", 400, ""},
        {"JSON for an unknown service", with({"-d", "{"}), "/Nobody/echo", 404, ""},
        // Hostile bytes, answered as the RPC API answers them: a NUL byte named by the parameter it is in.
        {"a NUL byte in a parameter", with({"--data-binary", "@-"}), "/Test/keyed", 500,
         R"({"result":1359,"errMsg":"Invalid parameter | parameter=key | expected=a text or a number | )"
         R"(got=\"a\\x00b\" | error=the text holds a NUL character","errRef":"invalidOperation","data":null,)"
         R"("service":"Test","operation":"keyed"})",
         std::string("{\"key\":\"a\0b\"}", 13)},
        {"a byte order mark before the body", with({"--data-binary", "@-"}), "/Test/echo", 400, "", "\xEF\xBB\xBF{}"},
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), c.curlArgs.begin(), c.curlArgs.end());
        argv.push_back(base + c.path);
        const auto result = Vorn::Test::runChild(argv, {}, c.input);
        EXPECT_EQ(result.out, c.body + "\n" + std::to_string(c.status)) << result.err;
    }
}

TEST_F(ApiHttpServerTest, BodiesShareTheRpcApisMemoryBudget)
{
    // 4 MiB for both APIs: a held call with a 1 MiB body (and what its call costs besides) leaves
    // no room for another such body over HTTP, nor for such a line over RPC, until it is answered.
    auto budget = std::make_shared<VornPlatform::Api::LineBudget>(4 * 1024 * 1024);
    const auto [http, rpc] = startSharing(budget);
    Vorn::Test::TempDir folder;
    const std::string value = "\"" + std::string(1024 * 1024, 'x') + "\"";
    Vorn::Test::writeFile(folder.path() / "body.json", value);
    const auto post = [&](const std::string& operation) {
        return std::vector<std::string>{"/usr/bin/curl",
                                        "-sS",
                                        "--max-time",
                                        "20",
                                        "-o",
                                        "/dev/null",
                                        "-w",
                                        "%{http_code}",
                                        "-H",
                                        "Content-Type: application/json",
                                        "--data-binary",
                                        "@" + (folder.path() / "body.json").string(),
                                        "http://127.0.0.1:" + std::to_string(http->port()) + "/Test/" + operation};
    };
    Vorn::Test::ChildProcess held(post("hold"));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return service->inside() == 1; }));
    EXPECT_EQ(Vorn::Test::runChild(post("raw")).out, "503");
    Vorn::Test::LineClient line(rpc->port());
    line.readLine();
    line.send("Test raw " + value + "\n");
    EXPECT_NE(line.readLine().value_or("").find("exceed the memory budget"), std::string::npos);
    service->release();
    EXPECT_EQ(held.wait().out, "200");
    EXPECT_EQ(Vorn::Test::runChild(post("raw")).out, "200");
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return budget->used() == 0; })); // given back as each call ends
    rpc->stop();
    http->stop();
}

TEST_F(ApiHttpServerTest, StalledBodiesAndLinesGiveTheirRoomToARequestThatNeedsIt)
{
    // 8 MiB for outside clients of both APIs: a debug body of 2 MiB declared (6 MiB held) of which a
    // little came, then nothing, leaves no room for a 1 MiB RPC line; once it has made no progress
    // for the limit it is closed for that line, and an RPC fragment stalled so is closed for a body.
    constexpr std::size_t kMiB = 1024 * 1024;
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    auto budget = std::make_shared<VornPlatform::Api::LineBudget>(8 * kMiB, clock);
    const auto [http, rpc] = startSharing(budget);
    Vorn::Test::LineClient body(http->port());
    ASSERT_TRUE(body.send("POST /Test/raw HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(2 * kMiB) + "\r\n\r\n\"xxxx"));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return budget->used() == 6 * kMiB; }));
    const auto rpcLine = [&] {
        Vorn::Test::LineClient line(rpc->port());
        line.readLine();
        line.send("Test raw \"" + std::string(kMiB, 'x') + "\"\n");
        return line.readLine().value_or("(none)").substr(0, 30);
    };
    EXPECT_EQ(rpcLine(), R"({"result":1359,"errMsg":"Reque)");
    clock->advance(VornPlatform::Api::LineBudget::stallLimit + std::chrono::seconds(1));
    EXPECT_EQ(rpcLine(), R"({"result":0,"data":"\"xxxxxxxx)");
    EXPECT_TRUE(body.hungUpWithin(std::chrono::seconds(20)));
    // An RPC fragment of 4 MiB stalled likewise gives its room to a debug body that does not fit beside it.
    Vorn::Test::LineClient fragment(rpc->port());
    fragment.readLine();
    ASSERT_TRUE(fragment.send("Test raw \"" + std::string(4 * kMiB, 'x')));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return budget->used() >= 4 * kMiB; }));
    Vorn::Test::TempDir folder;
    Vorn::Test::writeFile(folder.path() / "body.json",
                          "\"" + std::string((8 * kMiB - budget->used()) / 3 + 64 * 1024, 'b') + "\"");
    // The fragment's last bytes may still arrive as the clock moves: its progress is then that late.
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        clock->advance(VornPlatform::Api::LineBudget::stallLimit + std::chrono::seconds(1));
        return Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                                     "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + (folder.path() / "body.json").string(),
                                     "http://127.0.0.1:" + std::to_string(http->port()) + "/Test/raw"})
                   .out == "200";
    }));
    EXPECT_TRUE(fragment.hungUpWithin(std::chrono::seconds(20)));
    rpc->stop();
    http->stop();
}

TEST_F(ApiHttpServerTest, ChunkExtensionsAndTrailersAreIgnored)
{
    // Both are allowed in a chunked body: the call gets the data alone, and the connection goes on.
    const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
for body in (b'7;ext=1\r\n{"a":1}\r\n0\r\n\r\n', b'2 ; x="y;z"\r\n[3\r\n1\r\n]\r\n0;last\r\nX-Sum: 1\r\n\r\n'):
    conn.putrequest("POST", "/Test/echo")
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    conn.send(body)
    r = conn.getresponse()
    print(r.status, r.read().decode())
)";
    const auto result = Vorn::Test::runChild({"/usr/bin/python3", "-c", script, std::to_string(server->port())});
    EXPECT_EQ(result.out, "200 {\"a\":1}\n200 [3]\n") << result.err;
}

} // namespace
