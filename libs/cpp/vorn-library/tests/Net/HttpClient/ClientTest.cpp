#include "HttpPeers.h"
#include "support/TestPki.h"

#include <support/RawPeerServer.h>

#include <future>
#include <gtest/gtest.h>
#include <typeinfo>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/HttpClient/Authentication/BasicAuth.h>
#include <Vorn/Net/HttpClient/Authentication/ClientCredentials.h>
#include <Vorn/Net/HttpClient/Authentication/OAuth2.h>
#include <Vorn/Net/HttpClient/Client.h>
#include <Vorn/Net/HttpClient/MalformedResponseException.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Utils.h>
#include <Vorn/Url.h>

using namespace Vorn::Net::HttpClient;
using namespace std::chrono_literals;
using Vorn::Net::Http::Headers;
using Vorn::Net::Http::Request;
using Vorn::Test::NginxServer;
using Vorn::Test::RawPeerServer;
using Vorn::Test::ScriptedHttpServer;
using Vorn::Test::TinyProxy;

namespace {

Options quick()
{
    Options options;
    options.timeout = 10000;
    return options;
}

std::string header(const Vorn::Variant& request, const std::string& name)
{
    return request["headers"].value(name, "<absent>");
}

// nginx answers with its connection serial number and the request count on that connection.
const char* const kNginxLocations = R"(
        keepalive_requests 1000;
        location = /count { return 200 "$connection $connection_requests"; }
        location = /method { return 200 "$request_method $connection"; }
        location = /r301 { return 301 /method; }
        location = /r302 { return 302 /method; }
        location = /r303 { return 303 /method; }
        location = /r307 { return 307 /method; }
        location = /r308 { return 308 /method; }
        location = /big { return 200 "0123456789012345678901234567890123456789"; }
)";

} // namespace

TEST(HttpClientTest, KeepsConnectionAliveAndDrainsUnreadBodies)
{
    NginxServer nginx(kNginxLocations);
    Client client("127.0.0.1", nginx.port(), false, quick());
    const std::string first = client.get("/count").body()->toString();
    // The next body is left unread: the client finishes it before reusing the connection.
    (void)client.get("/big");
    const std::string third = client.get("/count").body()->toString();
    const std::string connection = first.substr(0, first.find(' '));
    EXPECT_EQ(first, connection + " 1");
    EXPECT_EQ(third, connection + " 3");
}

TEST(HttpClientTest, FollowsRedirectsOfEveryKind)
{
    NginxServer nginx(kNginxLocations);
    struct Case {
        const char* path;
        const char* method;
        const char* finalMethod;
    };
    for (const Case& c : {Case{"/r301", "POST", "POST"}, Case{"/r302", "POST", "POST"}, Case{"/r303", "POST", "GET"},
                          Case{"/r307", "POST", "POST"}, Case{"/r308", "PUT", "PUT"}}) {
        SCOPED_TRACE(c.path);
        Options options = quick();
        options.followRedirects = true;
        Client client("127.0.0.1", nginx.port(), false, options);
        const std::string before = client.get("/count").body()->toString();
        Request request;
        request.setMethod(c.method).setRequestUri(c.path);
        request.headers().set("Host", "127.0.0.1");
        request.setBody(std::make_shared<Vorn::IO::StringStream>(std::string("payload"), true));
        const std::string answer = client.request(request).body()->toString();
        // Same origin: the redirect is followed on the kept-alive connection.
        EXPECT_EQ(answer, std::string(c.finalMethod) + " " + before.substr(0, before.find(' ')));
        EXPECT_EQ(client.lastRequest().requestUri(), "/method");
    }
    Client plain("127.0.0.1", nginx.port(), false, quick());
    try {
        plain.get("/r302");
        FAIL() << "a redirect must not be followed by default";
    } catch (const StatusCodeException& e) {
        EXPECT_EQ(e.code(), 302);
        EXPECT_EQ(typeid(e), typeid(StatusCodeException));
        EXPECT_STREQ(e.what(), "302 Found | request=GET /r302");
    }
}

TEST(HttpClientTest, ReadsCloseDelimitedBodyWhole)
{
    ScriptedHttpServer server(R"({"routes":{"/stream":[{"status":200,"body":"until the end","close":true}]}})");
    Client client("127.0.0.1", server.port(), false, quick());
    EXPECT_EQ(client.get("/stream").body()->toString(), "until the end");
    client.get("/echo");
    const auto seen = server.waitForRequests(2);
    EXPECT_EQ(seen[1]["conn"].toJson(), "2") << "a body framed by the close leaves nothing to reuse";
}

TEST(HttpClientTest, ResendsTransparentlyWhenServerDroppedIdleConnection)
{
    ScriptedHttpServer server(R"({"routes":{"/first":[{"status":200,"body":"ok","drop":true}]}})");
    Client client("127.0.0.1", server.port(), false, quick());
    EXPECT_EQ(client.get("/first").body()->toString(), "ok");
    ASSERT_TRUE(server.waitForDropped(1));
    const auto answer = client.post("/second", "the body").bodyJson();
    EXPECT_EQ(static_cast<std::string>(answer["body"]), "the body");
    const auto seen = server.waitForRequests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["conn"].toJson(), "2");
}

TEST(HttpClientTest, SendsAgainAfterAMissingAnswerOnlyWhatIsIdempotent)
{
    struct Case {
        const char* method;
        bool sentAgain;
    };
    for (const Case& c :
         {Case{"POST", false}, Case{"PATCH", false}, Case{"GET", true}, Case{"PUT", true}, Case{"DELETE", true}}) {
        SCOPED_TRACE(c.method);
        // The kept-alive connection is closed after the request arrived, before any answer.
        ScriptedHttpServer server(R"({"routes":{"/act":[{"hangup":true},{"status":200,"body":"answered"}]}})");
        Client client("127.0.0.1", server.port(), false, quick());
        client.get("/warm-up");
        Request request;
        request.setMethod(c.method).setRequestUri("/act");
        request.headers().set("Host", "127.0.0.1");
        request.setBody(std::make_shared<Vorn::IO::StringStream>(std::string("payload"), true));
        if (c.sentAgain) {
            EXPECT_EQ(client.request(request).body()->toString(), "answered");
        } else {
            const std::string message = Vorn::Test::messageOf([&] { client.request(request); });
            EXPECT_NE(message.find("Connection closed before the response"), std::string::npos) << message;
        }
        // The next request goes through; by its record the server has seen everything before it.
        EXPECT_EQ(client.get("/after").statusCode(), 200);
        const size_t total = c.sentAgain ? 4u : 3u;
        const auto seen = server.waitForRequests(total);
        ASSERT_EQ(seen.size(), total);
        EXPECT_EQ(static_cast<std::string>(seen.back()["path"]), "/after");
    }
}

TEST(HttpClientTest, RedirectRules)
{
    ScriptedHttpServer server(R"({"routes":{
        "/same":[{"status":302,"headers":{"Location":"/target?a=1&b=2"}}],
        "/dir/page":[{"status":307,"headers":{"Location":"next"}}],
        "/loop":[{"status":302,"headers":{"Location":"/loop"}}],
        "/userinfo":[{"status":302,"headers":{"Location":"http://admin:secret@localhost/x"}}]}})");
    const std::string port = std::to_string(server.port());
    Options options = quick();
    options.followRedirects = true;
    options.auth = std::make_shared<Authentication::BasicAuth>("user", "pw", false);
    options.credentialHeaders = {"x-api-key"};
    const Headers credentials = Headers().set("Cookie", "SESSION=abc123").set("X-Api-Key", "k1").set("X-Trace", "t1");

    {
        SCOPED_TRACE("same origin keeps credentials");
        Client client("127.0.0.1", server.port(), false, options);
        const auto answer = client.get("/same", credentials).bodyJson();
        EXPECT_EQ(static_cast<std::string>(answer["path"]), "/target?a=1&b=2");
        EXPECT_EQ(header(answer, "Authorization"), "Basic dXNlcjpwdw==");
        EXPECT_EQ(header(answer, "Cookie"), "SESSION=abc123");
        EXPECT_EQ(header(answer, "X-Api-Key"), "k1");
        EXPECT_EQ(header(answer, "Host"), "127.0.0.1:" + port);
    }
    {
        SCOPED_TRACE("relative reference");
        Client client("127.0.0.1", server.port(), false, options);
        EXPECT_EQ(static_cast<std::string>(client.get("/dir/page").bodyJson()["path"]), "/dir/next");
    }
    {
        SCOPED_TRACE("another host drops credentials and gets its own Host");
        ScriptedHttpServer other(R"({"routes":{"/away":[{"status":302,"headers":{"Location":"http://localhost:)" +
                                 port + R"(/landing"}}]}})");
        Client client("127.0.0.1", other.port(), false, options);
        const auto answer = client.get("/away", credentials).bodyJson();
        EXPECT_EQ(static_cast<std::string>(answer["path"]), "/landing");
        EXPECT_EQ(header(answer, "Authorization"), "<absent>");
        EXPECT_EQ(header(answer, "Cookie"), "<absent>");
        EXPECT_EQ(header(answer, "X-Api-Key"), "<absent>") << "marked by the caller as a credential";
        EXPECT_EQ(header(answer, "X-Trace"), "t1");
        EXPECT_EQ(header(answer, "Host"), "localhost:" + port);

        Options sameOrigin = options;
        sameOrigin.sameOriginRedirectsOnly = true;
        Client strict("127.0.0.1", other.port(), false, sameOrigin);
        const size_t seen = server.requests().size();
        EXPECT_EQ(Vorn::Test::messageOf([&] { strict.get("/away"); }),
                  "Redirect to another origin refused | url=http://localhost:" + port + "/landing");
        EXPECT_EQ(server.requests().size(), seen) << "nothing reaches the other origin";
    }
    {
        SCOPED_TRACE("user information is refused and its password not shown");
        Client client("127.0.0.1", server.port(), false, options);
        EXPECT_EQ(Vorn::Test::messageOf([&] { client.get("/userinfo"); }),
                  "Invalid response. The location header value is an invalid URL. | "
                  "url=http://admin:****@localhost/x | error=Invalid URL syntax | url=http://admin:****@localhost/x");
    }
    {
        SCOPED_TRACE("five passes, then too many redirects");
        ScriptedHttpServer looping(R"({"routes":{"/loop":[{"status":302,"headers":{"Location":"/loop"}}]}})");
        Client client("127.0.0.1", looping.port(), false, options);
        EXPECT_EQ(Vorn::Test::messageOf([&] { client.get("/loop"); }), "Too many redirects");
        EXPECT_EQ(looping.requests().size(), 5u);
    }
    {
        SCOPED_TRACE("no pass allowed: nothing is sent");
        Options none = options;
        none.maxRedirects = 0;
        Client client("127.0.0.1", 1, false, none);
        EXPECT_EQ(Vorn::Test::messageOf([&] { client.get("/"); }), "Too many redirects");
    }
    {
        SCOPED_TRACE("303 while not following: the request already became a body-less GET");
        ScriptedHttpServer seeOther(R"({"routes":{"*":[{"status":303,"headers":{"Location":"/x"}}]}})");
        Client client("127.0.0.1", seeOther.port(), false, quick());
        Request request;
        request.setMethod("POST").setRequestUri("/form");
        request.setBody(std::make_shared<Vorn::IO::StringStream>(std::string("a=1"), true));
        EXPECT_THROW(client.request(request), StatusCodeException);
        EXPECT_EQ(request.method(), "GET");
        EXPECT_FALSE(request.hasBody());
        EXPECT_EQ(request.headers().get(Headers::CONTENT_LENGTH, ""), "0");
    }
}

TEST(HttpClientTest, APostRedirectedToAnotherOriginGoesThereAsAGetUnless307Or308)
{
    ScriptedHttpServer other;
    const std::string landing = "http://localhost:" + std::to_string(other.port()) + "/landing";
    std::string routes;
    for (const char* status : {"301", "302", "303", "307", "308"}) {
        routes += std::string(routes.empty() ? "" : ",") + "\"/" + status + "\":[{\"status\":" + status +
                  ",\"headers\":{\"Location\":\"" + landing + "\"}}]";
    }
    ScriptedHttpServer server(R"({"routes":{)" + routes + "}}");
    struct Case {
        const char* status;
        const char* method;
        const char* arrives; // method and body at the other origin
    };
    for (const Case& c : {Case{"301", "POST", "GET "}, Case{"302", "POST", "GET "}, Case{"303", "POST", "GET "},
                          Case{"303", "PUT", "GET "}, Case{"302", "PUT", "PUT secret=1"},
                          Case{"307", "POST", "POST secret=1"}, Case{"308", "POST", "POST secret=1"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.status);
        Options options = quick();
        options.followRedirects = true;
        Client client("127.0.0.1", server.port(), false, options);
        Request request;
        request.setMethod(c.method).setRequestUri(std::string("/") + c.status);
        request.headers().set("Host", "127.0.0.1").setContentType("application/x-www-form-urlencoded");
        request.setBody(std::make_shared<Vorn::IO::StringStream>(std::string("secret=1"), true));
        const auto answer = client.request(request).bodyJson();
        EXPECT_EQ(static_cast<std::string>(answer["method"]) + " " + static_cast<std::string>(answer["body"]),
                  c.arrives);
        EXPECT_EQ(header(answer, "Content-Type"),
                  std::string(c.arrives).rfind("GET", 0) == 0 ? "<absent>" : "application/x-www-form-urlencoded");
    }
}

TEST(HttpClientTest, RefusesRedirectFromHttpsToHttp)
{
    const auto& pki = Vorn::Test::TestPki::instance();
    ScriptedHttpServer target;
    ScriptedHttpServer secure(R"({"routes":{"*":[{"status":301,"headers":{"Location":")" + target.url("/plain") +
                                  R"("}}]}})",
                              true, pki.path("localhost-chain.pem"), pki.path("localhost.key"));
    Options options = quick();
    options.followRedirects = true;
    options.tls.certAuthLocation = {3, pki.path("root.pem")};
    Client client("localhost", secure.port(), true, options);
    EXPECT_EQ(Vorn::Test::messageOf([&] { client.get("/"); }),
              "Redirect from https to http refused | url=" + target.url("/plain"));
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClientTest, FollowsRedirectFromHttpToHttps)
{
    // The secure server answers with the request it got; the plain one sends the client there.
    const auto& pki = Vorn::Test::TestPki::instance();
    ScriptedHttpServer secure(R"({"routes":{}})", true, pki.path("localhost-chain.pem"), pki.path("localhost.key"));
    const std::string target = "https://localhost:" + std::to_string(secure.port()) + "/landing";
    ScriptedHttpServer plain(R"({"routes":{"*":[{"status":302,"headers":{"Location":")" + target + R"("}}]}})");
    Options options = quick();
    options.followRedirects = true;
    options.auth = std::make_shared<Authentication::BasicAuth>("user", "pw", false);
    options.tls.certAuthLocation = {3, pki.path("root.pem")};
    Client client("127.0.0.1", plain.port(), false, options);
    const auto answer = client.get("/start").bodyJson();
    EXPECT_EQ(static_cast<std::string>(answer["path"]), "/landing");
    EXPECT_EQ(header(answer, "Host"), "localhost:" + std::to_string(secure.port()));
    // Another origin: the credentials of the first stay behind.
    EXPECT_EQ(header(answer, "Authorization"), "<absent>");
    EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(HttpClientTest, HostHeaderBracketsAnIPv6Address)
{
    // One request on ::1, answered with the Host header it carried.
    Vorn::Test::ChildProcess server(
        {"/usr/bin/python3", "-c",
         "import socket\n"
         "try:\n"
         "    s = socket.socket(socket.AF_INET6)\n"
         "    s.bind(('::1', 0))\n"
         "except OSError:\n"
         "    print('none', flush=True)\n"
         "    raise SystemExit\n"
         "s.listen(1)\n"
         "print(s.getsockname()[1], flush=True)\n"
         "c = s.accept()[0]\n"
         "data = b''\n"
         "while b'\\r\\n\\r\\n' not in data:\n"
         "    chunk = c.recv(4096)\n"
         "    if not chunk: break\n"
         "    data += chunk\n"
         "host = [l[5:].strip() for l in data.split(b'\\r\\n') if l.lower().startswith(b'host:')]\n"
         "body = host[0] if host else b'<absent>'\n"
         "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n' % len(body) + body)\n"
         "c.close()\n"});
    ASSERT_TRUE(server.waitForOutput("\n")) << server.out();
    if (server.out().rfind("none", 0) == 0) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const int port = std::stoi(server.out());
    Client client("::1", port, false, quick());
    EXPECT_EQ(client.get("/").body()->toString(), "[::1]:" + std::to_string(port));
}

TEST(HttpClientTest, StatusesBecomeTypedExceptions)
{
    ScriptedHttpServer server(R"({"routes":{"/400":[{"status":400}],"/403":[{"status":403}],"/404":[{"status":404}],
        "/500":[{"status":500}],"/418":[{"status":418}],"/304":[{"status":304}]}})");
    Client client("127.0.0.1", server.port(), false, quick());
    struct Case {
        const char* path;
        const std::type_info& type;
        const char* message;
    };
    for (const Case& c : {Case{"/400", typeid(BadRequestException), "400 Bad Request | request=GET /400"},
                          Case{"/403", typeid(ForbiddenException), "403 Forbidden | request=GET /403"},
                          Case{"/404", typeid(NotFoundException), "404 Not Found | request=GET /404"},
                          Case{"/500", typeid(InternalServerException), "500 Internal Server Error | request=GET /500"},
                          Case{"/418", typeid(StatusCodeException), "418 I'm a teapot | request=GET /418"},
                          Case{"/304", typeid(StatusCodeException), "304 Not Modified | request=GET /304"}}) {
        SCOPED_TRACE(c.path);
        try {
            client.get(c.path);
            FAIL() << "no exception";
        } catch (const StatusCodeException& e) {
            EXPECT_EQ(typeid(e), c.type);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.request().requestUri(), c.path);
        }
    }
    // Every answer above kept the connection usable.
    client.get("/echo");
    for (const auto& request : server.waitForRequests(7)) {
        EXPECT_EQ(request["conn"].toJson(), "1");
    }
}

TEST(HttpClientTest, HeaderPrecedenceOfShorthands)
{
    ScriptedHttpServer server;
    const std::string port = std::to_string(server.port());
    Options options = quick();
    options.basePath = "/api";
    Client client("127.0.0.1", server.port(), false, options);

    auto posted = client.post("/p", "text", Headers().set("Content-Type", "text/plain")).bodyJson();
    EXPECT_EQ(header(posted, "Content-Type"), "text/plain");
    EXPECT_EQ(static_cast<std::string>(posted["path"]), "/api/p");

    auto json = client.put("/q", "{}").bodyJson();
    EXPECT_EQ(header(json, "Content-Type"), "application/json");
    EXPECT_EQ(static_cast<std::string>(json["method"]), "PUT");

    auto got = client.get("/g", Headers().set("Host", "spoofed").set("X-Extra", "1")).bodyJson();
    EXPECT_EQ(header(got, "Host"), "127.0.0.1:" + port);
    EXPECT_EQ(header(got, "X-Extra"), "1");
    EXPECT_EQ(header(got, "Content-Length"), "0");

    auto deleted = client.del("/d").bodyJson();
    EXPECT_EQ(static_cast<std::string>(deleted["method"]), "DELETE");
    EXPECT_EQ(client.lastRequest().method(), "DELETE");
}

TEST(HttpClientTest, UnauthorizedHandling)
{
    ScriptedHttpServer server(R"({"routes":{
        "/token":[{"status":200,"body":"{\"access_token\":\"tok1\",\"token_type\":\"Bearer\"}"},
                  {"status":200,"body":"{\"access_token\":\"tok2\",\"token_type\":\"Bearer\"}"}],
        "/bearer":[{"status":401},{"status":200,"body":"welcome"}],
        "/twice":[{"status":401},{"status":407}],
        "*":[{"status":401}]}})");
    {
        SCOPED_TRACE("no provider");
        Client client("127.0.0.1", server.port(), false, quick());
        try {
            client.get("/basic");
            FAIL() << "no exception";
        } catch (const UnauthorizedException& e) {
            EXPECT_EQ(e.code(), 401);
        }
    }
    {
        SCOPED_TRACE("basic: refused once, not resent");
        Options options = quick();
        options.auth = std::make_shared<Authentication::BasicAuth>("", "", false);
        Client client("127.0.0.1", server.port(), false, options);
        EXPECT_THROW(client.get("/basic"), UnauthorizedException);
        EXPECT_EQ(client.lastRequest().headers().get("Authorization", ""), "Basic Og==");
    }
    EXPECT_EQ(server.waitForRequests(2).size(), 2u);

    Authentication::OAuth2::Config config;
    config.identityServer = Vorn::Url(server.url("/token"));
    config.grantType = std::make_unique<Authentication::ClientCredentials>("id", "secret");
    config.options = quick();
    Options options = quick();
    options.auth = std::make_shared<Authentication::OAuth2>(std::move(config), false);
    {
        SCOPED_TRACE("OAuth2: one renewal and one resend");
        Client client("127.0.0.1", server.port(), false, options);
        EXPECT_EQ(client.get("/bearer").body()->toString(), "welcome");
        std::vector<std::string> sent;
        for (const auto& request : server.waitForRequests(6)) {
            sent.push_back(static_cast<std::string>(request["path"]) + " " + header(request, "Authorization"));
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"/basic <absent>", "/basic Basic Og==", "/token <absent>",
                                                  "/bearer Bearer tok1", "/token <absent>", "/bearer Bearer tok2"}));
    }
    {
        SCOPED_TRACE("401 then 407 in one pass");
        Client client("127.0.0.1", server.port(), false, options);
        try {
            client.get("/twice");
            FAIL() << "no exception";
        } catch (const UnauthorizedException& e) {
            EXPECT_EQ(e.code(), 407);
        }
    }
}

TEST(HttpClientTest, BasicAuthHeaderValues)
{
    EXPECT_EQ(Authentication::BasicAuth("", "", false).headerValue(), "Basic Og==");
    EXPECT_EQ(Authentication::BasicAuth("Aladdin", "open sesame", false).headerValue(),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_THROW(Authentication::BasicAuth("a:b", "c", false), Vorn::ArgumentException);
    Request request;
    Authentication::BasicAuth("u", "p", true).authenticate(request);
    Authentication::BasicAuth("u", "p", true).authenticate(request);
    EXPECT_EQ(request.headers().get("Proxy-Authorization", ""), "Basic dTpw");
    EXPECT_FALSE(request.headers().isSet("Authorization"));
}

TEST(HttpClientTest, TunnelsThroughProxyKeepingItsCredentialsAway)
{
    ScriptedHttpServer target;
    {
        SCOPED_TRACE("open proxy");
        TinyProxy proxy;
        Options options = quick();
        options.proxy.enabled = true;
        options.proxy.host = "127.0.0.1";
        options.proxy.port = proxy.port();
        Client client("127.0.0.1", target.port(), false, options);
        EXPECT_EQ(static_cast<std::string>(client.get("/through").bodyJson()["path"]), "/through");
        EXPECT_EQ(static_cast<std::string>(client.get("/again").bodyJson()["path"]), "/again");
    }
    TinyProxy guarded("proxyuser", "proxypass");
    Options options = quick();
    options.proxy.enabled = true;
    options.proxy.host = "127.0.0.1";
    options.proxy.port = guarded.port();
    {
        SCOPED_TRACE("credentials required");
        Client client("127.0.0.1", target.port(), false, options);
        try {
            client.get("/refused");
            FAIL() << "no exception";
        } catch (const UnauthorizedException& e) {
            EXPECT_EQ(e.code(), 407);
            EXPECT_EQ(e.request().method(), "CONNECT");
        }
    }
    {
        SCOPED_TRACE("basic credentials on the CONNECT only");
        options.proxy.auth = std::make_shared<Authentication::BasicAuth>("proxyuser", "proxypass", true);
        Client client("127.0.0.1", target.port(), false, options);
        const auto answer = client.get("/secret").bodyJson();
        EXPECT_EQ(header(answer, "Proxy-Authorization"), "<absent>");
    }
    const auto seen = target.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(static_cast<std::string>(seen[2]["path"]), "/secret");
}

TEST(HttpClientTest, ProxyRefusingConnect)
{
    // python's http.server answers CONNECT with 501.
    ScriptedHttpServer notAProxy;
    Options options = quick();
    options.proxy.enabled = true;
    options.proxy.host = "127.0.0.1";
    options.proxy.port = notAProxy.port();
    Client client("127.0.0.1", 9, false, options);
    try {
        client.get("/");
        FAIL() << "no exception";
    } catch (const ProxyConnectionException& e) {
        EXPECT_EQ(e.code(), 501);
        EXPECT_EQ(e.request().requestUri(), "127.0.0.1:9");
    }
}

TEST(HttpClientTest, TlsChecksTheServerName)
{
    const auto& pki = Vorn::Test::TestPki::instance();
    auto serve = [&](const std::string& cert, const std::string& key) {
        const int port = Vorn::Test::freeTcpPort();
        auto child = std::make_unique<Vorn::Test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", pki.path(cert), "-key",
            pki.path(key), "-cert_chain", pki.path("intermediate.pem"), "-www", "-quiet"});
        EXPECT_TRUE(Vorn::Test::waitFor([port] { return Vorn::Net::usedTcpPorts().contains(port); }));
        return std::make_pair(port, std::move(child));
    };
    Options options = quick();
    options.tls.certAuthLocation = {3, pki.path("root.pem")};
    {
        auto [port, server] = serve("localhost.pem", "localhost.key");
        {
            // s_server serves one connection at a time: this one ends with the block.
            Client client(Vorn::Url("https://localhost:" + std::to_string(port) + "/"), options);
            EXPECT_NE(client.get("/").body()->toString().find("<HTML>"), std::string::npos);
        }
        Client byAddress("127.0.0.1", port, true, options);
        EXPECT_EQ(byAddress.get("/").statusCode(), 200);
    }
    // Each refusal names OpenSSL's verification result and the certificate it refused.
    struct Case {
        const char* name;
        const char* reason;
        const char* subject;
    };
    for (const Case& c : {Case{"other", "hostname mismatch", "/CN=other.example"},
                          Case{"expired", "certificate has expired", "/CN=localhost"},
                          Case{"future", "certificate is not yet valid", "/CN=localhost"},
                          Case{"clientOnly", "unsuitable certificate purpose", "/CN=localhost"},
                          Case{"stranger", "unable to get local issuer certificate", "/CN=localhost"},
                          Case{"selfSigned", "self-signed certificate", "/CN=localhost"}}) {
        SCOPED_TRACE(c.name);
        auto [port, server] = serve(std::string(c.name) + ".pem", std::string(c.name) + ".key");
        Client client("localhost", port, true, options);
        try {
            client.get("/");
            FAIL() << "no exception";
        } catch (const Vorn::Net::Socket::CertificateValidationException& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("| reason=") + c.reason + " | subject=" + c.subject),
                      std::string::npos)
                << e.what();
        }
    }
}

namespace {

// "/head" trickles the header block, "/body" the body of a complete head, a byte each time the
// client has not hung up within 50 ms, for at most two minutes; then the connection ends. A client
// that let every byte renew its wait would hold on that long: far beyond the tests' bounds.
const char* const kTricklingServer = R"PY(
import select
def serve(conn):
    request = read_head(conn)
    event("request")
    if request.startswith(b"GET /head"):
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
    for _ in range(2400):
        if select.select([conn], [], [], 0.05)[0]:
            return  # the client hung up: a trickler has no one left to hold
        conn.sendall(b"a")
)PY";

} // namespace

TEST(HttpClientTest, EndsAResponseThatDoesNotArriveWholeInTime)
{
    // The per-receive time-out is the default (30 s): every byte renews it, only the whole-response
    // limits end the exchange.
    const Options defaults;
    EXPECT_GT(defaults.headTimeout, 0);
    EXPECT_LE(defaults.headTimeout, 60000);
    EXPECT_GT(defaults.bodyTimeout, 0);
    EXPECT_LE(defaults.bodyTimeout, 300000);
    RawPeerServer server(kTricklingServer);
    for (const char* path : {"/head", "/body"}) {
        SCOPED_TRACE(path);
        Options options;
        options.headTimeout = 1000;
        options.bodyTimeout = 1000;
        Client client("127.0.0.1", server.port(), false, options);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(client.get(path).body()->toString(), Vorn::Net::Socket::BlockingOperationTimeoutException);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 900ms);
        // About the one second; without the whole-response limits, the trickle's two minutes.
        EXPECT_LT(took, 20s);
    }
}

TEST(HttpClientTest, CancelEndsTheCallInProgressAndEveryLaterOne)
{
    RawPeerServer server(kTricklingServer);
    Client client("127.0.0.1", server.port(), false, Options());
    auto call = std::async(std::launch::async, [&] { return Vorn::Test::messageOf([&] { client.get("/head"); }); });
    ASSERT_TRUE(server.waitForEvent("request"));
    const auto started = std::chrono::steady_clock::now();
    client.cancel();
    // At once; without the cancel, the head's limit of a minute.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::string cancelled = call.get();
    EXPECT_NE(cancelled.find("cancel"), std::string::npos) << cancelled;
    EXPECT_THROW(client.get("/head"), Vorn::Net::Socket::BlockingOperationCanceledException);
}

TEST(HttpClientTest, KeepsAResponseBodyWithinItsLimit)
{
    // "/endless": a chunked body of 64 KiB chunks for 512 MiB, never terminated; "/announced": a
    // head announcing 100 GB, then nothing until the client hangs up.
    RawPeerServer server(R"PY(
def serve(conn):
    request = read_head(conn)
    if request.startswith(b"GET /announced"):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
        conn.recv(1)  # nothing more, until the client hangs up
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    send_endless_chunks(conn, b"[")
)PY");
    const long before = Vorn::Test::peakResidentKiB();
    for (const char* path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        Client client("127.0.0.1", server.port(), false, Options());
        [[maybe_unused]] const auto started = std::chrono::steady_clock::now();
        try {
            client.get(path).bodyJson();
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Response body exceeds the client's limit | limit=16777216 | request=GET " + std::string(path));
        }
        // Without the limits the announced body would wait out the 30 s per-receive time-out and fail
        // with another message, which the message above shows. Taking in the 16 MiB took a sanitizer's
        // build beside other tests ten seconds, too near that wait to bound there.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
#endif
    }
    const long grownKiB = Vorn::Test::peakResidentKiB() - before;
    RecordProperty("peakGrowthKiB", std::to_string(grownKiB));
    EXPECT_LT(grownKiB, 96 * 1024) << "a body past the limit must not be taken in";
}

TEST(HttpClientTest, ABodyReadAsAStreamIsBoundedOnlyPerReceive)
{
    // "/file" and "/chunked": 20 MiB, past the default body limit, framed by its length or by
    // chunks; "/trickle": 40 bytes, one each 50 ms, so that the body takes two seconds.
    RawPeerServer server(R"PY(
SIZE = 20 * 1024 * 1024
BLOCK = b"x" * 65536
def serve(conn):
    path = read_head(conn).split(b" ")[1]
    if path == b"/file":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % SIZE)
        for _ in range(SIZE // len(BLOCK)):
            conn.sendall(BLOCK)
    elif path == b"/chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        for _ in range(SIZE // len(BLOCK)):
            conn.sendall(b"10000\r\n" + BLOCK + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")
        for _ in range(40):
            time.sleep(0.05)
            conn.sendall(b"t")
)PY");
    const auto streamed = [](const Vorn::Net::Http::Response& response) {
        std::vector<char> buffer(100000);
        uint64_t total = 0;
        while (const uint64_t count = response.body()->read(buffer.data(), buffer.size())) {
            total += count;
        }
        return total;
    };
    for (const char* path : {"/file", "/chunked"}) {
        SCOPED_TRACE(path);
        {
            Client client("127.0.0.1", server.port(), false, Options());
            EXPECT_EQ(streamed(client.get(path)), 20u * 1024 * 1024);
        }
        // Gathered into memory, the same body is still refused.
        Client client("127.0.0.1", server.port(), false, Options());
        EXPECT_EQ(Vorn::Test::messageOf([&] { client.get(path).body()->toString(); }),
                  "Response body exceeds the client's limit | limit=16777216 | request=GET " + std::string(path));
    }
    // A body that moves is not cut by the whole-body time, which bounds only what is gathered.
    Options options;
    options.bodyTimeout = 1000;
    Client client("127.0.0.1", server.port(), false, options);
    EXPECT_EQ(streamed(client.get("/trickle")), 40u);
}

TEST(HttpClientTest, InterimAnswersAreSkippedAndATricklingBodyIsNotWaitedFor)
{
    // One keep-alive connection: "/interim" answers 100 and 103 before its response, "/next" after
    // it; "/stall" announces 100 bytes and sends one.
    RawPeerServer server(R"PY(
def serve(conn):
    while True:
        request = read_head(conn)
        if not request:
            return
        if request.startswith(b"GET /interim"):
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")
        elif request.startswith(b"GET /switch"):
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")
        elif request.startswith(b"GET /stall"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX: y\r\n\r\nx")
            conn.recv(1)  # the rest never comes: the client must give the body up, not wait it out
            return
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")
)PY");
    Client client("127.0.0.1", server.port(), false, Options());
    EXPECT_EQ(client.get("/interim").body()->toString(), "first");
    EXPECT_EQ(client.get("/next").body()->toString(), "second");
    EXPECT_NE(Vorn::Test::messageOf([&] { client.get("/switch"); }).find("Switching protocols was not asked for"),
              std::string::npos);
    // The abandoned body is not drained for its whole limit before the next request goes out.
    client.get("/stall");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.get("/next").body()->toString(), "second");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(HttpClientTest, MalformedResponsesAreTheClientsErrors)
{
    // Each path answers with one way of breaking HTTP/1.1, then closes.
    RawPeerServer server(R"PY(
answers = {
    b"/huge-status": b"HTTP/1.1 99999999999999 OK\r\nContent-Length: 0\r\n\r\n",
    b"/short-status": b"HTTP/1.1 99 OK\r\nContent-Length: 0\r\n\r\n",
    b"/cut-head": b"HTTP/1.1 200 OK\r\nContent-Len",
    b"/gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
    b"/long-header": b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n",
    b"/cut-body": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
    b"/bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
}
def serve(conn):
    path = read_head(conn).split(b" ")[1]
    conn.sendall(answers[path])
)PY");
    struct Case {
        const char* path;
        const char* error;
    };
    for (const Case& c : {Case{"/huge-status", "Invalid status code | value=99999999999999 |"},
                          Case{"/short-status", "Invalid status code | value=99"},
                          Case{"/cut-head", "Unexpected end of data"}, Case{"/long-header", "Header fields too large"},
                          Case{"/cut-body", "Unexpected end of data"}, Case{"/bad-chunk", "Unexpected character"}}) {
        SCOPED_TRACE(c.path);
        Client client("127.0.0.1", server.port(), false, Options());
        try {
            client.get(c.path).body()->toString();
            FAIL() << "no exception";
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(typeid(e), typeid(MalformedResponseException));
            const std::string expected = std::string("Malformed response | error=") + c.error;
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string("| request=GET ") + c.path), std::string::npos);
        }
    }
    // A content coding breaks nothing: the body comes as it was sent, for the caller to decode.
    Client client("127.0.0.1", server.port(), false, Options());
    const auto coded = client.get("/gzip");
    EXPECT_EQ(coded.headers().get("Content-Encoding", std::string()), "gzip");
    EXPECT_EQ(coded.body()->toString(), "abc");
}
