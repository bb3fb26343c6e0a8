// The "HttpServerManager" service in process: servers opened and closed by port, each handing its
// requests to a built-in test service through the private sockets; curl is the client.
#include "../Plugins/PluginsTestSupport.h"
#include "support/ServiceOutcome.h"
#include "support/TaskEngineParts.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Platform/Params.h>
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
    /// `beforeConnecting`: run by the handler before it connects to its sockets, when given.
    explicit Responder(const std::string& reference = "Responder", std::function<void()> beforeConnecting = {})
    {
        setReference(reference);
        on("handle", [beforeConnecting](const Vorn::Variant& request) {
            if (beforeConnecting)
                beforeConnecting();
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
        return startWith(R"({"tcpServer":)" + tcp + R"(,"handler":{"service":")" + handler +
                         R"(","operation":"handle"})" + more + "}");
    }
    /// The port of the server the params start.
    int startWith(const std::string& params)
    {
        const Vorn::Variant reply = service->call("startServer", params);
        return static_cast<int>(
            Vorn::Json::parse(reply.isString() ? std::string(reply.string()) : reply.toJson())["data"]["port"]);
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
    // A second start on the port replaces the server there; a port another program holds fails.
    EXPECT_EQ(start(R"({"port":)" + std::to_string(port) + "}"), port);
    EXPECT_EQ(curl({url}), "ok no body 200");
    const Vorn::Test::HeldTcpPort held;
    EXPECT_ANY_THROW(start(R"({"port":)" + std::to_string(held.port()) + "}"));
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
        const char* maxConnections;
        int workers;
    };
    const std::string params = R"({"tcpServer":{"port":null},"handler":{"service":"S","operation":"o"}})";
    for (const Case& c : {Case{"", 50}, Case{"0", 1}, Case{"-5", 1}, Case{"-2147483648", 1}, Case{"1000", 250},
                          Case{"2147483647", 250}, Case{"null", 50}}) {
        SCOPED_TRACE(c.maxConnections);
        const Vorn::Platform::Params read =
            Vorn::Platform::Params::parse(*service->operationParams("startServer"),
                                          Vorn::Test::withMember(params, "maxConnections", c.maxConnections), {});
        EXPECT_EQ(HttpService::connectionWorkers(read.integerAs<int32_t>("maxConnections")), c.workers);
    }
}

TEST_F(HttpServiceTest, ParametersAreReadAgainstTheirListsAndAWrongOneIsNamed)
{
    // Each case puts one member of right params wrong: absent (""), or the JSON given. A port cut to
    // 32 bits would be another server's; a time of -1 no time.
    const std::string start = R"({"tcpServer":{"name":"Checked","port":null,"timeout":10000,"localhostOnly":true,)"
                              R"("logSubsystem":0,"security":0,"tls":{"certFile":"","privateKeyFile":"",)"
                              R"("pkcs12File":"","pkcs12Password":"","minProtocol":4,"verifyPeer":true,)"
                              R"("excludedSslCiphers":"","certAuthLocation":{"type":1,"value":""}}},)"
                              R"("handler":{"service":"Responder","operation":"handle"},"maxConnections":4,)"
                              R"("keepAliveTimeout":5000,"connectTimeout":5000,"responseTimeout":30000})";
    const std::pair<const char*, const char*> refused[] = {
        {"tcpServer", ""},
        {"tcpServer", "[]"},
        {"tcpServer.name", "{}"},
        {"tcpServer.name", R"("a\u0000b")"},
        {"tcpServer.port", ""},
        {"tcpServer.port", "4294975376"},
        {"tcpServer.port", "65536"},
        {"tcpServer.port", "-1"},
        {"tcpServer.port", R"("str")"},
        {"tcpServer.port", "80.5"},
        {"tcpServer.timeout", "-1"},
        {"tcpServer.timeout", "4611686018428"},
        {"tcpServer.localhostOnly", R"("yes")"},
        {"tcpServer.localhostOnly", "2"},
        {"tcpServer.logSubsystem", "2147483648"},
        {"tcpServer.security", "3"},
        {"tcpServer.security", "4294967297"},
        {"tcpServer.tls", "true"},
        {"tcpServer.tls.certFile", "[]"},
        {"tcpServer.tls.privateKeyFile", "{}"},
        {"tcpServer.tls.pkcs12File", "{}"},
        {"tcpServer.tls.pkcs12Password", "[1]"},
        {"tcpServer.tls.minProtocol", "0"},
        {"tcpServer.tls.minProtocol", "4294967300"},
        {"tcpServer.tls.verifyPeer", R"("no")"},
        {"tcpServer.tls.excludedSslCiphers", "{}"},
        {"tcpServer.tls.certAuthLocation", "1"},
        {"tcpServer.tls.certAuthLocation.type", "5"},
        {"tcpServer.tls.certAuthLocation.value", "[]"},
        {"handler", ""},
        {"handler", "null"},
        {"handler.service", ""},
        {"handler.operation", "[]"},
        {"maxConnections", "4294967297"},
        {"maxConnections", "1.5"},
        {"keepAliveTimeout", "-1"},
        {"connectTimeout", "-1"},
        {"connectTimeout", "true"},
        {"responseTimeout", "-1"},
        {"responseTimeout", "9223372036854775807"},
    };
    for (const auto& [member, value] : refused) {
        const std::string params = Vorn::Test::withMember(start, member, value);
        SCOPED_TRACE(params);
        const std::string outcome = Vorn::Test::outcomeOf([&] { service->call("startServer", params); });
        const std::string named =
            std::string(*value == '\0' ? "Missing" : "Invalid") + " parameter | parameter=" + member + " | expected=";
        EXPECT_EQ(outcome.rfind("invalidOperation: " + named, 0), 0u) << outcome;
    }
    EXPECT_EQ(Vorn::Test::outcomeOf(
                  [&] { service->call("startServer", Vorn::Test::withMember(start, "connectTimeout", "-1")); }),
              "invalidOperation: Invalid parameter | parameter=connectTimeout | expected=a whole number of "
              "milliseconds from 0 to 4611686018427 | got=-1");
    EXPECT_FALSE(engine->queueExists("Checked Connections")) << "a refused server made its queue";

    // What the defaults and conversions take: a null or absent member its default, a clamped
    // worker count, the ends of the ranges.
    const std::pair<const char*, const char*> taken[] = {
        {"tcpServer.name", ""},
        {"tcpServer.name", "12"},
        {"tcpServer.timeout", "null"},
        {"tcpServer.timeout", "0"},
        {"tcpServer.localhostOnly", "1"},
        {"tcpServer.logSubsystem", "-2147483648"},
        {"tcpServer.tls", "null"},
        {"tcpServer.tls", "{}"},
        {"tcpServer.tls.minProtocol", "5"},
        {"tcpServer.tls.verifyPeer", "0"},
        {"tcpServer.tls.verifyPeer", R"("false")"},
        {"tcpServer.tls.pkcs12File", "false"},
        {"tcpServer.port", R"("0")"},
        {"handler.operation", "false"},
        {"tcpServer.tls.certAuthLocation", "null"},
        {"tcpServer.tls.certAuthLocation.type", "0"},
        {"maxConnections", "0"},
        {"maxConnections", "1000"},
        {"maxConnections", "null"},
        {"keepAliveTimeout", "0"},
        {"connectTimeout", "0"},
        {"responseTimeout", "4611686018427"},
    };
    for (const auto& [member, value] : taken) {
        const std::string params = Vorn::Test::withMember(start, member, value);
        SCOPED_TRACE(params);
        const int port = startWith(params);
        EXPECT_NO_THROW(service->stopServer(port));
    }

    // stopServer takes a port, as a number or a text holding it; another number is no port.
    const int port = startWith(start);
    for (const std::string& wrong :
         {std::string(), std::to_string(port + (1LL << 32)), std::to_string(-port), "\"" + std::to_string(-port) + "\"",
          "\"x" + std::to_string(port) + "\"", std::to_string(port) + ".5"}) {
        const std::string params = wrong.empty() ? "{}" : R"({"port":)" + wrong + "}";
        SCOPED_TRACE(params);
        const std::string outcome = Vorn::Test::outcomeOf([&] { service->call("stopServer", params); });
        EXPECT_EQ(outcome.rfind(std::string("invalidOperation: ") + (wrong.empty() ? "Missing" : "Invalid") +
                                    " parameter | parameter=port | expected=an integer from 0 to 65535",
                                0),
                  0u)
            << outcome;
    }
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/x"}), "ok no body 200");
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("stopServer", R"({"port":0})"); }).rfind("serverNotFound: ", 0),
              0u);
    EXPECT_EQ(service->call("stopServer", R"({"port":")" + std::to_string(port) + R"("})").toJson(), R"({"result":0})");
}

TEST_F(HttpServiceTest, AHandOffLimitOfZeroIsNone)
{
    // The handler connects only once the test has seen it called: with no limit it is waited for,
    // where a limit of 0 once gave up at once (504) while the handler had not connected.
    auto called = std::make_shared<std::promise<void>>();
    auto mayConnect = std::make_shared<std::promise<void>>();
    std::shared_future<void> connecting = mayConnect->get_future().share();
    auto late = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    late->addService(std::make_shared<Responder>("Late", [called, connecting] {
        called->set_value();
        connecting.wait();
    }));
    manager->registerPlugin(late);
    const int port = start(R"({"port":null,"timeout":10000})", "Late", R"(,"connectTimeout":0,"responseTimeout":0)");
    auto answer =
        std::async(std::launch::async, [&] { return curl({"http://127.0.0.1:" + std::to_string(port) + "/x"}); });
    ASSERT_EQ(called->get_future().wait_for(60s), std::future_status::ready);
    mayConnect->set_value();
    EXPECT_EQ(answer.get(), "ok no body 200");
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

TEST_F(HttpServiceTest, TlsSettingsThatCannotBeLoadedAreTheCallersMistakeNamingTheMember)
{
    const auto& pki = Vorn::Test::TestPki::instance();
    const std::string missing = pki.path("nothing-here.pem");
    const std::string refused = "invalidOperation: Invalid parameter | parameter=tcpServer.tls.";
    struct Case {
        std::string tls;
        std::string outcome;
    };
    for (const Case& c : {
             Case{R"({"certFile":")" + missing + R"("})",
                  refused + "certFile | error=Cannot load PEM certificate into context"},
             {R"({"certFile":")" + pki.path("localhost-chain.pem") + R"(","privateKeyFile":")" + missing + R"("})",
              refused + "privateKeyFile | error=Cannot load PEM private key into context"},
             {R"({"pkcs12File":")" + missing + R"("})",
              refused + "pkcs12File | error=Error reading PKCS#12 file | file=" + missing},
         }) {
        SCOPED_TRACE(c.tls);
        const std::string params = R"({"tcpServer":{"name":"Secured","port":null,"security":1,"tls":)" + c.tls +
                                   R"(},"handler":{"service":"Responder","operation":"handle"}})";
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("startServer", params); }), c.outcome);
    }
    EXPECT_FALSE(engine->queueExists("Secured Connections")) << "a refused server made its queue";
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
