// The "HttpServerManager" service in process: servers opened and closed by port, each handing its
// requests to a built-in test service through the private sockets; curl is the client.
#include "../Plugins/PluginsTestSupport.h"
#include "support/TaskEngineParts.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Platform/Proxy/Http/Context.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

using namespace std::chrono_literals;

namespace {

using VornPlatform::Http::HttpService;

class Responder : public Vorn::Platform::Service {
public:
    explicit Responder(const std::string& reference = "Responder")
    {
        setReference(reference);
        on("handle", [](const Vorn::Variant& request) {
            Vorn::Platform::Proxy::Http::Context ctx(request);
            if (static_cast<std::string>(request["request"]["requestUri"]) == "/short") {
                Vorn::IO::StringStream raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
                ctx.sendResponse(raw);
                return;
            }
            const std::string text = "ok " + std::string(request.contains("pipeRequest") ? "with body" : "no body");
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(text, true));
            ctx.sendResponse();
        });
    }
};

// Before taking its sockets, lets a process under another user connect to each of them; the host
// must refuse it and still wait for the rightful client.
class StrangerFirst : public Vorn::Platform::Service {
public:
    StrangerFirst()
    {
        setReference("StrangerFirst");
        on("handle", [this](const Vorn::Variant& request) {
            for (const char* key : {"pipeRequest", "pipeResponse"}) {
                if (request.contains(key)) {
                    const auto result = Vorn::Test::runChild({Vorn::Test::fixtureProgram("vorn_pipe_client"),
                                                              static_cast<std::string>(request[key]), "stranger"});
                    std::lock_guard lock(mutex);
                    strangers.push_back(std::to_string(result.exitCode) + " " + result.out);
                }
            }
            Vorn::Platform::Proxy::Http::Context ctx(request);
            std::string body = "ok";
            if (request.contains("pipeRequest")) {
                body += " " + ctx.request().body()->toString();
            }
            ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(body, true));
            ctx.sendResponse();
        });
    }
    std::mutex mutex;
    std::vector<std::string> strangers;
};

class HttpServiceTest : public ::testing::Test,
                        public Vorn::Test::TaskEngineParts<VornPlatform::Plugins::Test::RecordingLog> {
protected:
    void SetUp() override
    {
        engine->start();
        engine->addQueue("platform/services", 20);
        builtIn->addService(std::make_shared<Responder>());
        builtIn->addService(stranger);
        builtIn->addService(service);
        manager->registerPlugin(builtIn);
    }
    void TearDown() override
    {
        service->stopService();
        manager->unload(0);
        engine->stop();
        pool->stop();
    }
    /// `more`: further members of the server's parameters (",\"name\":value").
    int start(const std::string& tcp, const std::string& handler = "Responder", const std::string& more = "")
    {
        const std::string reply =
            service->startServer(Vorn::Json::parse(R"({"tcpServer":)" + tcp + R"(,"handler":{"service":")" + handler +
                                                   R"(","operation":"handle"})" + more + "}"));
        return static_cast<int>(Vorn::Json::parse(reply)["port"]);
    }
    std::string curl(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", " %{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Vorn::Test::runChild(argv).out;
    }

    std::shared_ptr<VornPlatform::Plugins::Manager> manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    std::shared_ptr<VornPlatform::Plugins::PluginBuiltIn> builtIn =
        std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    std::shared_ptr<StrangerFirst> stranger = std::make_shared<StrangerFirst>();
    std::shared_ptr<HttpService> service =
        std::make_shared<HttpService>(log, engine, manager, HttpService::acceptQueueName);
};

} // namespace

TEST_F(HttpServiceTest, OpensAndClosesServersByPort)
{
    const int port = start(R"({"port":null,"timeout":10000})");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(curl({url}), "ok no body 200");
    EXPECT_EQ(curl({"--data-binary", "b", url}), "ok with body 200");
    // An answer that ends before its Content-Length is not passed on as complete.
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/short"}), " 502");
    // A client that asks to close is told so, whatever the plug-in answers.
    EXPECT_NE(curl({"-i", "-H", "Connection: close", url}).find("\r\nConnection: close\r\n"), std::string::npos);
    // A port in use fails and leaves the running server in the table.
    EXPECT_ANY_THROW(start(R"({"port":)" + std::to_string(port) + "}"));
    EXPECT_EQ(curl({url}), "ok no body 200");
    service->stopServer(port);
    try {
        service->stopServer(port);
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& e) {
        EXPECT_EQ(e.errorRef(), "serverNotFound");
        EXPECT_STREQ(e.what(), "HTTP server not found");
    }
    EXPECT_NE(curl({url}).find(" 000"), std::string::npos) << "nothing listens any more";
    EXPECT_EQ(service->getServiceConfig().startBefore, std::vector<std::string>{"Platform"});
}

TEST_F(HttpServiceTest, HandlerServiceIsLookedUpForEveryRequest)
{
    // The server opens before its handler's service exists; requests meanwhile get a 502.
    const int port = start(R"({"port":null})", "Later");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(curl({url}), " 502");
    auto later = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    later->addService(std::make_shared<Responder>("Later"));
    manager->registerPlugin(later);
    EXPECT_EQ(curl({url}), "ok no body 200");
}

TEST_F(HttpServiceTest, ConnectionWorkersAreClamped)
{
    struct Case {
        const char* params;
        int workers;
    };
    for (const Case& c : {Case{"{}", 50}, Case{R"({"maxConnections":0})", 1}, Case{R"({"maxConnections":-5})", 1},
                          Case{R"({"maxConnections":1000})", 250}, Case{R"({"maxConnections":null})", 50}}) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(HttpService::connectionWorkers(Vorn::Json::parse(c.params)), c.workers);
    }
}

TEST_F(HttpServiceTest, ServesTls)
{
    const auto& pki = Vorn::Test::TestPki::instance();
    const int port =
        start(R"({"port":null,"timeout":10000,"security":1,"tls":{"certFile":")" + pki.path("localhost-chain.pem") +
              R"(","privateKeyFile":")" + pki.path("localhost.key") + R"(","verifyPeer":false}})");
    EXPECT_EQ(curl({"--cacert", pki.path("root.pem"), "https://localhost:" + std::to_string(port) + "/s"}),
              "ok no body 200");
    // openssl's own client: the certificate verifies and a request over it is answered.
    const auto openssl = Vorn::Test::runChild(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost",
         "-CAfile", pki.path("root.pem"), "-verify_return_error", "-quiet", "-ign_eof"},
        {}, "GET /s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 20s);
    EXPECT_EQ(openssl.exitCode, 0) << openssl.err;
    EXPECT_EQ(openssl.out.rfind("HTTP/1.1 200 ", 0), 0u) << openssl.out;
    EXPECT_NE(openssl.out.find("\r\n\r\nok no body"), std::string::npos) << openssl.out;
}

TEST_F(HttpServiceTest, StrangersOnTheHandOffSocketsAreRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client under another user";
    }
    // The handler starts a stranger for each socket before its plug-in side connects: under a
    // sanitizer each takes seconds to start and end, which the default five seconds to connect do
    // not cover. Refusing a stranger does not depend on that limit.
    const int port = start(R"({"port":null,"timeout":10000})", "StrangerFirst", R"(,"connectTimeout":60000)");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    // What the stranger sends never reaches the plug-in or the client.
    EXPECT_EQ(curl({url}), "ok 200");
    EXPECT_EQ(curl({"--data-binary", "the body", url}), "ok the body 200");
    {
        std::lock_guard lock(stranger->mutex);
        ASSERT_EQ(stranger->strangers.size(), 3u);
        for (const std::string& result : stranger->strangers) {
            // Connected, then closed by the host without a byte.
            EXPECT_TRUE(result == "0 read 0\n" || result == "0 read -1\n") << result;
        }
    }
    EXPECT_EQ(log->startingWith("Refused a stranger on an HTTP hand-off socket").size(), 3u);
}
