/*
 * Exercises the OAuth2 token client against a real scripted HTTP server on loopback, which records
 * every token request so the tests can check both what the client sent and how many requests it
 * made. The helpers build script entries and a configured OAuth2 instance; each test then calls
 * accessToken and inspects tokens, the saved JSON state, request bodies or error messages. The
 * cases cover expiry timing, form encoding, falling back after a refused refresh, saving and
 * restoring state, concurrent callers, the https rule, reply size limits, redirect origins and
 * Bearer header parsing.
 */
#include "HttpPeers.h"
#include "support/ManualClock.h"
#include "support/RawPeerServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <Vorn/IO/IStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpClient/Authentication/AuthorizationCode.h>
#include <Vorn/Net/HttpClient/Authentication/ClientCredentials.h>
#include <Vorn/Net/HttpClient/Authentication/OAuth2.h>
#include <Vorn/Net/HttpClient/Authentication/RefreshToken.h>
#include <Vorn/Net/HttpClient/StatusCodeException.h>

using namespace Vorn::Net::HttpClient;
using namespace Vorn::Net::HttpClient::Authentication;
using Vorn::Test::ScriptedHttpServer;

namespace {

// Builds one scripted 200 response whose body is itself JSON text, so its quotes are escaped;
// `extra` is spliced into that inner object and must therefore start with a comma and use escaped
// quotes, as in R"(,\"expires_in\":20)".
std::string tokenReply(const std::string& token, const std::string& extra = "")
{
    return R"({"status":200,"headers":{"Content-Type":"application/json"},"body":"{\"access_token\":\")" + token +
           R"(\",\"token_type\":\"Bearer\")" + extra + R"(}"})";
}

// A 400 scripted response with only an OAuth2 error code in its body, used where the token
// endpoint refuses a grant.
std::string badGrant(const std::string& error)
{
    return R"({"status":400,"body":"{\"error\":\")" + error + R"(\"}"})";
}

// Every instance points at the server's /token route; `time` is passed only by tests that drive
// expiry with a manual clock, and otherwise stays null.
OAuth2 provider(const ScriptedHttpServer& server, std::unique_ptr<IGrantType> grant, const std::string& scopes = "",
                std::shared_ptr<Vorn::TimeSource> time = nullptr)
{
    OAuth2::Config config;
    config.identityServer = Vorn::Url(server.url("/token"));
    config.scopes = scopes;
    config.grantType = std::move(grant);
    config.options.timeout = 10000;
    config.time = std::move(time);
    return OAuth2(std::move(config), false);
}

// Request bodies in the order the server recorded them, so back() is the most recent token
// request.
std::vector<std::string> tokenBodies(ScriptedHttpServer& server)
{
    std::vector<std::string> bodies;
    for (const auto& request : server.requests()) {
        bodies.push_back(static_cast<std::string>(request["body"]));
    }
    return bodies;
}

} // namespace

TEST(OAuth2Test, ExpiryFollowsExpiresIn)
{
    // The first reply carries expires_in and the second has none; once t1 expires the route moves
    // on to t2, which then repeats.
    ScriptedHttpServer server(R"({"routes":{"/token":[)" + tokenReply("t1", R"(,\"expires_in\":20)") + "," +
                              tokenReply("t2") + "]}}");
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    const Vorn::DateTime start = clock->utcNow();
    OAuth2 oauth = provider(server, std::make_unique<ClientCredentials>("id", "secret"), "", clock);
    EXPECT_EQ(oauth.accessToken(), "Bearer t1");
    // expires_in 20 less the margin: valid through the second of the reply only.
    EXPECT_EQ(static_cast<std::string>(Vorn::Json::parse(oauth.toJson())["expireAt"]), "2026-03-29 01:30:00");
    // Served from the cached token: the server has still seen one request.
    EXPECT_EQ(oauth.accessToken(), "Bearer t1");
    // Worked: expireAt is the start plus 20 s less the 20 s margin, which is the start second
    // itself, so one second later t1 has expired and a second request fetches t2.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(oauth.accessTokenWithoutTokenType(), "t2");
    // Without expires_in the token lasts 30000000 s less 20 s.
    EXPECT_EQ(static_cast<std::string>(Vorn::Json::parse(oauth.toJson())["expireAt"]),
              (start + 1LL + 30000000LL - 20LL).formatSql());
    // Two requests in all: the repeated call before the clock moved never reached the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(OAuth2Test, FormValuesArePercentEncoded)
{
    // The single reply repeats for every request, so each loop round gets a token.
    ScriptedHttpServer server(R"({"routes":{"/token":[)" + tokenReply("t") + "]}}");
    struct Case {
        const char* scopes;
        const char* encoded;
    };
    for (const Case& c : {Case{"read write", "&scope=read+write"}, Case{"a/b", "&scope=a%2fb"}, Case{"", "&scope="}}) {
        // A fresh instance each round forces a new token request; the id and secret hold a space,
        // '&', '=', '+' and '%'. A space becomes '+', the others become lowercase %xx escapes, and
        // an empty scope is still sent as "scope=".
        OAuth2 oauth = provider(server, std::make_unique<ClientCredentials>("my id", "s&x=1+%"), c.scopes);
        oauth.accessToken();
        const auto bodies = tokenBodies(server);
        EXPECT_EQ(bodies.back(),
                  std::string("grant_type=client_credentials&client_id=my+id&client_secret=s%26x%3d1%2b%25") +
                      c.encoded);
    }
    const auto request = server.requests().back();
    // The form content type must be declared because the body is form-encoded rather than JSON.
    EXPECT_EQ(request["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
    EXPECT_EQ(request["headers"].value("User-Agent", ""), "Pendra OAuth2");
    // requestBody can be checked without a server; the redirect URL is percent-encoded as one
    // value, so its ':', '/', '?' and '=' are all escaped.
    EXPECT_EQ(AuthorizationCode("c", std::nullopt, "https://app/cb?x=1", "co&de").requestBody(),
              "grant_type=authorization_code&code=co%26de&client_id=c&redirect_uri=https%3a%2f%2fapp%2fcb%3fx%3d1");
}

TEST(OAuth2Test, RefusedRefreshFallsBackOnlyToReplayableGrant)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<IGrantType>()> grant;
        std::string refusal;
        bool fallsBack;
    };
    // Only a client-credentials grant refused with invalid_grant retries with its original grant;
    // an authorization-code grant, or a refusal with any other error, surfaces as
    // BadRequestException.
    const std::vector<Case> cases = {
        {"client credentials, invalid_grant", [] { return std::make_unique<ClientCredentials>("id", "s"); },
         badGrant("invalid_grant"), true},
        {"authorization code, invalid_grant",
         [] { return std::make_unique<AuthorizationCode>("id", std::nullopt, std::nullopt, "code"); },
         badGrant("invalid_grant"), false},
        {"client credentials, other error", [] { return std::make_unique<ClientCredentials>("id", "s"); },
         badGrant("invalid_client"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script gives t1 with refresh token r1, then the case's refusal for the refresh
        // attempt, then t3 for a fallback request.
        ScriptedHttpServer server(R"({"routes":{"/token":[)" + tokenReply("t1", R"(,\"refresh_token\":\"r1\")") + "," +
                                  c.refusal + "," + tokenReply("t3") + "]}}");
        OAuth2 oauth = provider(server, c.grant());
        EXPECT_EQ(oauth.accessToken(), "Bearer t1");
        EXPECT_EQ(oauth.refreshToken(), "r1");
        // Dropping the cached token makes the next call use refresh token r1 instead of the
        // original grant.
        oauth.clearToken();
        if (c.fallsBack) {
            EXPECT_EQ(oauth.accessToken(), "Bearer t3");
            // After the fallback the refused refresh token is discarded.
            EXPECT_EQ(oauth.refreshToken(), std::nullopt);
            const auto bodies = tokenBodies(server);
            ASSERT_EQ(bodies.size(), 3u);
            EXPECT_EQ(bodies[1].rfind("grant_type=refresh_token&refresh_token=r1&client_id=id", 0), 0u);
            EXPECT_EQ(bodies[2].rfind("grant_type=client_credentials", 0), 0u);
        } else {
            try {
                oauth.accessToken();
                FAIL() << "no exception";
            } catch (const BadRequestException& e) {
                // The answer stays readable after its connection is gone.
                EXPECT_NE(e.response().body()->toString().find("error"), std::string::npos);
            }
            // No fallback request was made: only the first grant and the refused refresh reached
            // the server.
            EXPECT_EQ(server.requests().size(), 2u);
        }
    }
}

TEST(OAuth2Test, SavedStateRestoresTheRefreshGrant)
{
    ScriptedHttpServer server(R"({"routes":{"/token":[)" + tokenReply("t1", R"(,\"refresh_token\":\"r1\")") + "," +
                              tokenReply("t2") + "]}}");
    OAuth2 oauth = provider(server, std::make_unique<ClientCredentials>("id", "s"), "scope1");
    oauth.accessToken();
    // The saved state replaces the original grant with a refresh_token grant that keeps the client
    // id and secret, so a restored instance needs no other configuration.
    const std::string text = oauth.toJson();
    EXPECT_NE(
        text.find(
            R"("grantType":{"type":"refresh_token","refreshToken":"r1","redirectUrl":null,"clientId":"id","clientSecret":"s"})"),
        std::string::npos)
        << text;
    const auto saved = Vorn::Json::parse(text);
    EXPECT_EQ(static_cast<std::string>(saved["identityServer"]), server.url("/token"));

    // Restored from the parsed JSON; the saved token keeps its expiry, so no request is made until
    // clearToken.
    OAuth2 restored(saved, false);
    EXPECT_EQ(restored.accessToken(), "Bearer t1") << "the saved token is still valid";
    restored.clearToken();
    EXPECT_EQ(restored.accessToken(), "Bearer t2");
    // The refresh request also sends the scope from the original config, which was carried through
    // the saved state.
    EXPECT_EQ(tokenBodies(server).back(),
              "grant_type=refresh_token&refresh_token=r1&client_id=id&client_secret=s&scope=scope1");

    EXPECT_EQ(
        Vorn::Test::messageOf([] {
            // An unknown grant type fails while the instance is built, before any token request.
            OAuth2(Vorn::Json::parse(R"({"expireAt":"","accessToken":"","tokenType":"","identityServer":"https://x/t",
                                              "grantType":{"type":"password"}})"),
                   false);
        }),
        "Unknown grant type | type=password");
}

TEST(OAuth2Test, ConcurrentCallersShareOneTokenRequest)
{
    ScriptedHttpServer server(R"({"routes":{"/token":[)" + tokenReply("shared") + "]}}");
    OAuth2 oauth = provider(server, std::make_unique<ClientCredentials>("id", "s"));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        // Eight threads race on an empty cache. Every one must get the same token while the server
        // sees one request, so callers that arrive during the first request reuse its result.
        threads.emplace_back([&] { good += oauth.accessToken() == "Bearer shared" ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(OAuth2Test, PlainHttpIdentityServerOnlyOnLoopback)
{
    // The refusal comes before any connection; it runs in a private network all the same, so that
    // a regression could not send a lookup of the name off the machine.
    const auto message = Vorn::Test::runInPrivateNetwork([] {
        OAuth2::Config config;
        config.identityServer = Vorn::Url("http://identity.invalid/token");
        config.grantType = std::make_unique<ClientCredentials>("id", "s");
        // The .invalid host with plain http must be refused by accessToken itself.
        OAuth2 oauth(std::move(config), false);
        return Vorn::Test::messageOf([&] { oauth.accessToken(); });
    });
    // runInPrivateNetwork gives no value when it cannot create the namespace.
    if (!message)
        GTEST_SKIP() << "a private network namespace needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(*message, "OAuth2 identity server must use https | url=http://identity.invalid/token");
}

TEST(OAuth2Test, TokenRepliesAreReadWithinASmallLimit)
{
    // A 200 and a 400 whose bodies never end: the token request stops at its own limit (64 KiB),
    // far below the client's default.
    Vorn::Test::RawPeerServer server(R"PY(
def serve(conn):
    request = read_head(conn)
    if b"grant_type" not in request:
        request += conn.recv(4096)
    status = b"200 OK" if b"grant_type=client_credentials" in request else b"400 Bad Request"
    conn.sendall(b"HTTP/1.1 " + status + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
    send_endless_chunks(conn, b"{")
)PY");
    // The peak resident size before both rounds; the final check limits its growth to 32 MiB,
    // which an unbounded read of the endless body would exceed.
    const long before = Vorn::Test::peakResidentKiB();
    // The peer answers 200 to a client_credentials form and 400 to anything else, so "client" hits
    // the limit on a success body and "refresh" hits it on an error body.
    for (const char* grant : {"client", "refresh"}) {
        SCOPED_TRACE(grant);
        OAuth2::Config config;
        config.identityServer = Vorn::Url(server.url("/token"));
        // One branch is converted to unique_ptr<IGrantType> so that both arms of the conditional
        // share a type.
        config.grantType = std::string(grant) == "client"
                               ? std::unique_ptr<IGrantType>(std::make_unique<ClientCredentials>("id", "secret"))
                               : std::make_unique<RefreshToken>("id", "secret", std::nullopt, "refresh");
        OAuth2 oauth(std::move(config), false);
        const auto started = std::chrono::steady_clock::now();
        const std::string message = Vorn::Test::messageOf([&] { oauth.accessToken(); });
        // Reading must stop long before the endless stream would run for 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // The refused refresh reads its error reply through the same limit and keeps the status.
        EXPECT_NE(message.find(std::string(grant) == "client" ? "limit=65536" : "400 Bad Request"), std::string::npos)
            << message;
    }
    EXPECT_LT(Vorn::Test::peakResidentKiB() - before, 32 * 1024);
}

TEST(OAuth2Test, TokenRequestsFollowRedirectsOnlyWithinTheirOrigin)
{
    // Has the default script, so any request reaching it would be recorded.
    ScriptedHttpServer thief;
    // /token redirects to a relative location on the same server. /elsewhere redirects to the
    // thief, which is on the same host but a different port, and so a different origin.
    ScriptedHttpServer server(R"({"routes":{"/token":[{"status":307,"headers":{"Location":"/moved"}}],
        "/moved":[)" + tokenReply("t") +
                              R"(],
        "/elsewhere":[{"status":307,"headers":{"Location":")" +
                              thief.url("/steal") + R"("}}]}})");
    for (const char* path : {"/token", "/elsewhere"}) {
        SCOPED_TRACE(path);
        OAuth2::Config config;
        config.identityServer = Vorn::Url(server.url(path));
        config.grantType = std::make_unique<ClientCredentials>("id", "top-secret");
        // Redirects are followed, so in the second case only the origin rule can stop the request.
        config.options.followRedirects = true;
        OAuth2 oauth(std::move(config), false);
        if (std::string(path) == "/token") {
            EXPECT_EQ(oauth.accessToken(), "Bearer t");
        } else {
            EXPECT_EQ(Vorn::Test::messageOf([&] { oauth.accessToken(); }),
                      "Redirect to another origin refused | url=" + thief.url("/steal"));
        }
    }
    EXPECT_TRUE(thief.requests().empty()) << "the client secret must not leave the identity server";
}

TEST(OAuth2Test, ExtractsOnlyBearerTokens)
{
    struct Case {
        const char* header;
        std::optional<std::string> token;
    };
    // The scheme is matched without regard to case; an empty token, a missing space or another
    // scheme gives no token.
    for (const Case& c : {Case{"Bearer abc", "abc"}, Case{"bearer abc", "abc"}, Case{"Basic dTpw", std::nullopt},
                          Case{"Bearer ", std::nullopt}, Case{"Bearer", std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.header);
        Vorn::Net::Http::Request request;
        // An empty header text stands for a request with no Authorization header at all.
        if (*c.header) {
            request.headers().set("Authorization", c.header);
        }
        EXPECT_EQ(OAuth2::extractToken(request), c.token);
    }
}
