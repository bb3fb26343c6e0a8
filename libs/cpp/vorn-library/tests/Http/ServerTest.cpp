#include "support/TaskEngineParts.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>
#include <support/TricklingClients.h>
#include <sys/socket.h>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/AbstractStream.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/Http/Reader.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketInputStream.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Tasks/Manager.h>

using namespace std::chrono_literals;
using namespace Vorn::Net::HttpServer;
using Vorn::Net::Http::Response;
using Vorn::Net::Socket::ActiveSocket;
using Vorn::Net::Socket::SocketInputStream;

namespace {

using Lambda = HandlerLambda<std::function<void(Context&)>>;

// What the handler saw of each request.
struct Seen {
    std::string method;
    std::string uri;
    std::string body;
    std::string client;
    int clientPort = 0;
    int64_t requestNumber = 0;
};

// One client connection speaking raw bytes and reading responses with the library's reader.
class Client {
public:
    /// `receiveTimeout` ends a wait for a reply that never comes; a test whose point is that the
    /// server answers in time makes it far longer than the server's limit.
    explicit Client(int port, std::chrono::milliseconds receiveTimeout = 5000ms)
    {
        m_socket.setTimeout(receiveTimeout);
        m_socket.connectBlocking("127.0.0.1", port);
        m_input = std::make_shared<SocketInputStream>(&m_socket);
    }
    void send(const std::string& text) { m_socket.sendBlocking(text.data(), static_cast<int>(text.size())); }
    Response response()
    {
        Response response;
        response.headers().clear(); // a response without a length runs until the close
        Vorn::Net::Http::Reader().readResponse(m_input, response);
        m_body = response.body()->toString();
        return response;
    }
    const std::string& body() const { return m_body; }
    /// True when the server closed the connection (nothing more arrives).
    bool closed()
    {
        unsigned char c;
        return m_input->peek(&c, 1) == 0;
    }

private:
    ActiveSocket m_socket;
    std::shared_ptr<SocketInputStream> m_input;
    std::string m_body;
};

// A raw response with a body of `size` bytes made as it is read, so that a test can send far more
// than the socket buffers hold without keeping it in memory.
class BigResponse : public Vorn::IO::AbstractStream {
public:
    explicit BigResponse(uint64_t size)
        : m_head("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"), m_left(size)
    {
    }
    int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    uint64_t read(void* buffer, uint64_t size) override
    {
        auto* out = static_cast<char*>(buffer);
        uint64_t count = 0;
        const uint64_t head = std::min<uint64_t>(size, m_head.size() - m_headSent);
        std::memcpy(out, m_head.data() + m_headSent, head);
        m_headSent += head;
        count += head;
        const uint64_t body = std::min<uint64_t>(size - count, m_left);
        std::memset(out + count, 'x', body);
        m_left -= body;
        return count + body;
    }
    uint64_t write(const void*, uint64_t) override { return 0; }
    void flush() override {}

private:
    std::string m_head;
    size_t m_headSent = 0;
    uint64_t m_left;
};

struct HttpServerTest : ::testing::Test, Vorn::Test::TaskEngineParts<> {
    std::shared_ptr<Server> server;
    std::mutex seenMutex;
    std::vector<Seen> seen;

    void SetUp() override
    {
        engine->start();
        engine->addQueue("services", 4);
        engine->addQueue("connections", 8);
    }
    void TearDown() override
    {
        if (server) {
            server->stop();
        }
        engine->stop();
        pool->stop();
    }

    // Answers "<method> <uri> <body>" and records the request; "/unknown" is left to the 404 handler.
    int start(const std::function<void(Options&)>& adjust = {})
    {
        Options options;
        options.name = "Web";
        options.acceptQueue = "services";
        options.connectionQueue = "connections";
        options.timeout = 5s;
        options.handler = std::make_shared<Lambda>([this](Context& ctx) {
            if (ctx.request().requestUri() == "/unknown") {
                ctx.next();
                return;
            }
            if (ctx.request().requestUri() == "/big") {
                BigResponse big(64 * 1024 * 1024);
                ctx.sendResponse(big);
                return;
            }
            Seen s;
            s.method = ctx.request().method();
            s.uri = ctx.request().requestUri();
            s.body = ctx.request().body()->toString();
            s.client = ctx.connectionInfo().clientIpAddress.toString();
            s.clientPort = ctx.connectionInfo().clientPort;
            auto& number = ctx.variables()["requests"];
            number = Vorn::Variant(static_cast<int64_t>(number.isNull() ? 1 : static_cast<int64_t>(number) + 1));
            s.requestNumber = static_cast<int64_t>(number);
            {
                std::lock_guard lock(seenMutex);
                seen.push_back(s);
            }
            ctx.response().setBody(
                std::make_shared<Vorn::IO::StringStream>(s.method + " " + s.uri + " " + s.body, true));
            ctx.sendResponse();
        });
        if (adjust) {
            adjust(options);
        }
        server = std::make_shared<Server>(log, engine, options);
        server->start();
        return server->port();
    }

    bool logged(const std::string& part)
    {
        for (const auto& record : log->records()) {
            if (record.message.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<Seen> seenNow()
    {
        std::lock_guard lock(seenMutex);
        return seen;
    }
};

} // namespace

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnectionWithItsVariables)
{
    Client client(start());
    for (int i = 1; i <= 3; ++i) {
        client.send("GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const Response response = client.response();
        EXPECT_EQ(response.statusCode(), 200);
        EXPECT_EQ(client.body(), "GET /r" + std::to_string(i) + " ");
    }
    const auto requests = seenNow();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].requestNumber, 3); // variables live for the whole connection
    EXPECT_EQ(requests[0].clientPort, requests[2].clientPort);

    client.send("GET /unknown HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response missing = client.response();
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(missing.headers().get("Content-Length", std::string()), "0");
}

TEST_F(HttpServerTest, RequestsInOneWriteAreServedInOrderAndBodiesNeverPassForRequests)
{
    Client client(start());
    client.send("POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                "GET /two HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"
                "PUT /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
    EXPECT_EQ((client.response(), client.body()), "POST /one abc");
    EXPECT_EQ((client.response(), client.body()), "GET /two GET /smuggled HTTP/1.1\r\n\r\n");
    EXPECT_EQ((client.response(), client.body()), "PUT /three hi");
    EXPECT_EQ(seenNow().size(), 3u);
}

TEST_F(HttpServerTest, ConnectionHeaderDecidesWhetherTheConnectionStays)
{
    struct Case {
        const char* request;
        const char* connectionHeader; // in the response; "" when absent
        const char* protocol;
        bool stays;
    };
    const int port = start();
    for (const Case& c : {Case{"GET / HTTP/1.0\r\n\r\n", "", "1.0", false},
                          Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", "1.0", true},
                          Case{"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", "1.1", false},
                          Case{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "1.1", true}}) {
        SCOPED_TRACE(c.request);
        Client client(port);
        client.send(c.request);
        const Response response = client.response();
        EXPECT_EQ(response.statusCode(), 200);
        EXPECT_EQ(response.headers().get("Connection", std::string()), c.connectionHeader);
        EXPECT_EQ(response.version().toString(false, false), std::string(c.protocol) + ".0");
        if (c.stays) {
            client.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ((client.response(), client.body()), "GET /again ");
        } else {
            EXPECT_TRUE(client.closed());
        }
    }
}

TEST_F(HttpServerTest, ResponseOfUnknownLengthEndsTheConnection)
{
    struct Endless : Vorn::IO::StringStream {
        using StringStream::StringStream;
        int capabilities() const override { return Vorn::IO::StreamCapability::Read; }
    };
    Client client(start([](Options& options) {
        options.handler = std::make_shared<Lambda>([](Context& ctx) {
            ctx.response().setBody(std::make_shared<Endless>(std::string("streamed"), true));
            ctx.response().headers().erase("Content-Length");
            ctx.sendResponse();
        });
    }));
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ((client.response(), client.body()), "streamed");
    EXPECT_TRUE(client.closed());
}

TEST_F(HttpServerTest, MalformedRequestsGetTheirStatusAndTheConnectionCloses)
{
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes; // refused while reading: the connection ends
    };
    const Case cases[] = {
        {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, false},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400, false},
        {"bad method", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"gzip transfer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 406, true},
        {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400, true},
        {"both framings", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         true},
        {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, true},
        {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, true},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
        {"two authorizations", "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic a\r\nAuthorization: Basic b\r\n\r\n",
         400, true},
        {"backslash in target", "GET /a\\b HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
    };
    const int port = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        EXPECT_EQ(client.response().statusCode(), c.status);
        if (c.closes) {
            EXPECT_TRUE(client.closed());
        }
    }
    // Errors from reading the head go out with "Connection: close" and end the connection.
    Client client(port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response refused = client.response();
    EXPECT_EQ(refused.statusCode(), 400);
    EXPECT_EQ(refused.headers().get("Connection", std::string()), "close");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(seenNow().empty());
}

TEST_F(HttpServerTest, TheAsteriskTargetIsAnsweredForOptionsAndRefusedOtherwise)
{
    // The handler reads the target as a URL, as the router and the file handler do.
    Client client(start([](Options& options) {
        options.handler = std::make_shared<Lambda>([](Context& ctx) {
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(ctx.request().url().path(), true));
            ctx.sendResponse();
        });
    }));
    struct Case {
        const char* request;
        int status;
    };
    for (const Case& c :
         {Case{"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200}, Case{"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
          Case{"HEAD * HTTP/1.1\r\nHost: x\r\n\r\n", 400}, Case{"OPTIONS * HTTP/1.1\r\n\r\n", 400}}) {
        SCOPED_TRACE(c.request);
        client.send(c.request);
        const Response response = client.response();
        EXPECT_EQ(response.statusCode(), c.status);
        EXPECT_EQ(response.headers().get("Content-Length", std::string()), "0");
    }
    // Each was answered in full: the connection goes on.
    client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ((client.response(), client.body()), "/after");
}

TEST_F(HttpServerTest, IdleAndSlowClientsAreCutOffWithTimeoutZero)
{
    const int port = start([](Options& options) {
        options.timeout = 0ms;
        options.keepAliveTimeout = 200ms;
        options.requestHeaderTimeout = 400ms;
    });
    Client idle(port);
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.response().statusCode(), 200);
    EXPECT_TRUE(idle.closed());
    // The keep-alive wait ends quietly: the connection's task does not fail.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return logged("TCP connection log"); }));
    EXPECT_FALSE(logged("threw"));

    // Their header time is 400 ms; without it, nothing would end them before the clients' 60 s.
    Client slow(port, 60s);
    slow.send("GET / HTTP/1.1\r\nHo");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.response().statusCode(), 408);
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    Client silent(port, 60s); // connects and never sends
    EXPECT_TRUE(silent.closed());
}

TEST_F(HttpServerTest, ForwardedAddressOnlyFromTrustedProxies)
{
    const std::string forwarded = "GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.1.2.3, 10.0.0.1\r\n\r\n";
    {
        Client client(start());
        client.send(forwarded);
        client.response();
        EXPECT_EQ(seenNow().back().client, "127.0.0.1");
    }
    server->stop();
    seen.clear();
    Client client(
        start([](Options& options) { options.trustedProxies.push_back(*Vorn::Net::stringToIp("127.0.0.1")); }));
    client.send(forwarded);
    client.response();
    client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    client.response();
    const auto requests = seenNow();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].client, "10.1.2.3");
    EXPECT_EQ(requests[1].client, "10.1.2.3"); // for the rest of the connection
    EXPECT_NE(requests[1].clientPort, 0);
}

TEST_F(HttpServerTest, ContinueIsSentBeforeTheHandlerReadsTheBody)
{
    Client client(start());
    client.send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.response().statusCode(), 100);
    client.send("data");
    EXPECT_EQ((client.response(), client.body()), "POST /c data");

    client.send("POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: 100-Continue\r\n\r\nz");
    const Response response = client.response();
    EXPECT_EQ(response.statusCode(), 200); // no interim response for another letter case
    EXPECT_EQ(client.body(), "POST /d z");
}

TEST_F(HttpServerTest, CurlAsClient)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(start());
    auto curl = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"/usr/bin/curl", "-sS", "-v", "--max-time", "20"});
        return Vorn::Test::runChild(args, {}, input);
    };

    auto get = curl({base + "/get?x=1"});
    EXPECT_EQ(get.exitCode, 0) << get.err << "\n" << get.out;
    EXPECT_EQ(get.out, "GET /get?x=1 ");

    auto post = curl({"-d", "name=value", base + "/post"});
    EXPECT_EQ(post.out, "POST /post name=value");

    const std::string upload(100000, 'u');
    auto chunked = curl({"-T", "-", base + "/upload"}, upload); // standard input goes out chunked
    EXPECT_NE(chunked.err.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.err;
    EXPECT_TRUE(chunked.out == "PUT /upload " + upload) << chunked.out.size();

    auto twice = curl({base + "/first", base + "/second"});
    EXPECT_EQ(twice.out, "GET /first GET /second ");
    EXPECT_NE(twice.err.find("Re-using existing connection"), std::string::npos) << twice.err;

    auto expect = curl({"-H", "Expect: 100-continue", "--data-binary", "continued", base + "/expect"});
    EXPECT_NE(expect.err.find("HTTP/1.1 100 Continue"), std::string::npos) << expect.err;
    EXPECT_EQ(expect.out, "POST /expect continued");

    const auto requests = seenNow();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[4].requestNumber, 2); // the second URL came over the same connection
}

TEST_F(HttpServerTest, ClientsThatStallABodyOrAResponseCannotShutOthersOut)
{
    // Eight clients hold the eight workers: four stall their body, four never read the response.
    // With short body and send limits (for speed) they are cut; at the limits the server ships with
    // (no socket time-out, the whole-body and send bounds of minutes) a normal client is served all
    // the same, by the room the waiting client makes.
    struct Setting {
        const char* name;
        std::function<void(Options&)> adjust;
        bool stalledAreCut;
    };
    const Setting settings[] = {
        {"short limits",
         [](Options& options) {
             options.timeout = 0ms; // no limit per receive: only the body's and the send's bounds end them
             options.requestBodyTimeout = 300ms;
             options.sendTimeout = 300ms;
         },
         true},
        {"shipped limits",
         [](Options& options) {
             const Options shipped;
             options.timeout = shipped.timeout;
             options.requestBodyTimeout = shipped.requestBodyTimeout;
             options.sendTimeout = shipped.sendTimeout;
         },
         false},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const int port = start(setting.adjust);
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < 4; ++i) {
            stalled.push_back(std::make_unique<Client>(port));
            stalled.back()->send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"); // and no body
        }
        std::vector<std::unique_ptr<Client>> notReading;
        for (int i = 0; i < 4; ++i) {
            notReading.push_back(std::make_unique<Client>(port));
            notReading.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"); // and never reads it
        }
        Client other(port);
        other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(other.response().statusCode(), 200);
        if (setting.stalledAreCut) {
            for (auto& client : stalled) {
                EXPECT_TRUE(client->closed());
            }
        }
        server->stop();
    }
}

TEST_F(HttpServerTest, BodiesBeyondTheLimitOrBadlyFramedGetTheirStatus)
{
    const int port = start([](Options& options) { options.maxRequestBodySize = 16; });
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"declared too large", head + "Content-Length: 17\r\n\r\n" + std::string(17, 'a'), 413},
        {"chunks too large",
         head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n", 413},
        {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
        {"at the limit", head + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        const Response response = client.response();
        EXPECT_EQ(response.statusCode(), c.status);
        if (c.status != 200) {
            EXPECT_EQ(response.headers().get("Connection", std::string()), "close");
            EXPECT_TRUE(client.closed());
        }
    }
    EXPECT_EQ(seenNow().size(), 1u); // the handler saw only the request within the limit
}

TEST_F(HttpServerTest, Http10WithTransferEncodingEndsTheConnection)
{
    const int port = start([](Options& options) { options.keepAliveTimeout = 60s; });
    Client client(port);
    client.send(
        "POST /te HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(client.response().statusCode(), 200);
    EXPECT_EQ(client.body(), "POST /te abc");
    EXPECT_TRUE(client.closed());
}

TEST_F(HttpServerTest, RefusalsReachTheClientThoughItIsStillSending)
{
    // The server stops reading at the oversized head while the client sends on: a plain close
    // would reset the connection and could destroy the answer before the client read it.
    const int port = start();
    for (const auto& [name, head, status] :
         {std::tuple{"long header", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'a'), "431"},
          std::tuple{"long target", "GET /" + std::string(9000, 'a'), "414"}}) {
        SCOPED_TRACE(name);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const std::string request = head + std::string(2 * 1024 * 1024, 'r');
        auto sending = std::async(std::launch::async, [&] {
            size_t sent = 0;
            while (sent < request.size()) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            return sent;
        });
        std::string answer;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + status) << answer;
        // An orderly end: what the client sent was taken, and the close came as a FIN, not a reset.
        EXPECT_EQ(n, 0) << std::strerror(errno);
        EXPECT_EQ(sending.get(), request.size());
        ::close(fd);
    }
}

TEST_F(HttpServerTest, QueryValuesAreMaskedInTheConnectionLog)
{
    const int port = start();
    Client client(port);
    client.send("GET /get?token=s3cr3t&flag&user=bob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.response().statusCode(), 200);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return logged("TCP connection log"); }));
    for (const auto& record : log->records()) {
        if (record.message.find("TCP connection log") != std::string::npos) {
            EXPECT_NE(record.data.find("requestUri=/get?token=***&flag&user=***"), std::string::npos) << record.data;
            EXPECT_EQ(record.data.find("s3cr3t"), std::string::npos) << record.data;
        }
    }
}

TEST_F(HttpServerTest, TricklingClientsBeyondTheWorkersDoNotShutOutCurl)
{
    // Far more slow clients than workers (8): each sends part of a head and then nothing. Their
    // header time counts from the accept and only a few may wait for a worker, so a normal client
    // is served within seconds, not after every slow one has had its turn.
    const int port = start([](Options& options) {
        options.timeout = 0ms;
        options.requestHeaderTimeout = 1s;
        options.maxWaitingConnections = 8;
    });
    constexpr int SlowClients = 200;
    std::vector<int> slow;
    for (int i = 0; i < SlowClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        slow.push_back(fd);
    }
    for (const int fd : slow) {
        Vorn::Test::waitFor([&] { return ::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL) == 18; });
    }
    // Once most of them were closed, every one has been accepted.
    std::vector<bool> ended(slow.size(), false);
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        int count = 0;
        for (size_t i = 0; i < slow.size(); ++i) {
            char c;
            if (!ended[i]) {
                const ssize_t n = ::recv(slow[i], &c, 1, 0);
                ended[i] = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            count += ended[i] ? 1 : 0;
        }
        return count >= SlowClients - 20;
    }));
    const auto result = Vorn::Test::runChild(
        {"/usr/bin/curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/normal"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "GET /normal ");
    for (const int fd : slow) {
        ::close(fd);
    }
}

TEST_F(HttpServerTest, TrickledBodiesAreBoundedAsAWholeAndMakeRoomForWaitingClients)
{
    const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    {
        // Shortened for speed only: the case below runs at the settings a plug-in's server ships with.
        SCOPED_TRACE("a body trickled faster than each receive's limit still ends at its least rate");
        const int port = start([](Options& options) {
            options.timeout = 0ms; // no limit per receive: only the body's whole bound can end it
            options.requestBodyTimeout = 300ms;
            options.requestBodyMinRate = 1000;
        });
        Vorn::Test::TricklingClients trickler(port, 1, head, 100ms);
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return trickler.closed() == 1; }, 10s));
        server->stop();
    }
    {
        SCOPED_TRACE("at the shipped limits, twice the workers trickling bodies make room for curl");
        // As the host configures a plug-in's server: no limit per receive ("timeout" 0 by default),
        // room made after 500 ms; the body limits at their defaults.
        const int port = start([](Options& options) {
            options.timeout = 0ms;
            options.closeIdleAfterWaiting = 500ms;
        });
        // Connected before curl: they are accepted first and take all eight workers.
        Vorn::Test::TricklingClients tricklers(port, 16, head, 1s);
        const auto started = std::chrono::steady_clock::now();
        const auto result = Vorn::Test::runChild(
            {"/usr/bin/curl", "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + "/normal"});
        EXPECT_EQ(result.out, "GET /normal ") << result.err;
        // About the 500 ms; before, curl's whole minute (the tricklers' bodies are bounded only
        // after minutes).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

TEST_F(HttpServerTest, AStopLeavesAMarkedRequestItsAnswerAndCutsOneReleased)
{
    // Three handlers mark their request as served and are under way when the server stops: one
    // keeps the mark, one releases it before the stop (its work went elsewhere, a relay) and waits
    // for the rest of its body, one releases it only after the stop came.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> waiting{0};
    start([&](Options& options) {
        // A body that stalls longer than the client waits: only the stop ends its wait.
        options.timeout = 60s;
        options.handler = std::make_shared<Lambda>([&, opened](Context& ctx) {
            const std::string uri = ctx.request().requestUri();
            ctx.setServing(true);
            ++waiting;
            if (uri == "/released") {
                ctx.releaseServing();
                ctx.request().body()->toString(); // its client sends half of it
            } else {
                opened.wait();
            }
            if (uri == "/late") {
                ctx.releaseServing();
            } else {
                ctx.setServing(false);
            }
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(uri, true));
            ctx.sendResponse();
        });
    });
    const int port = server->port();
    // Accepted in this order: the stop asks them in this order too.
    Client marked(port);
    Client late(port);
    Client released(port);
    marked.send("GET /marked HTTP/1.1\r\nHost: a\r\n\r\n");
    late.send("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
    released.send("POST /released HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhalf.");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return waiting.load() == 3; }));

    server->stopAsync();
    EXPECT_TRUE(released.closed()); // cut: the stop has asked all three
    gate.set_value();
    EXPECT_EQ(marked.response().statusCode(), 200);
    EXPECT_EQ(marked.body(), "/marked");
    EXPECT_TRUE(marked.closed());
    EXPECT_TRUE(late.closed()); // cut where it released the mark, with no answer
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return server->stopped(); }));
}
