/*
 * Tests the HTTP plug-in Context, which is built from the host's request JSON and parses the
 * connection and request out of it. It reads the request body from a request named pipe and writes
 * its response to a response named pipe. Each test plays the host with NamedPipeServerStream
 * objects, and where a body is sent, a thread writes it, closes the request pipe and, in the first
 * test, reads the response until end of stream. The tests also check that bad addresses, sockets
 * not named as hand-off sockets and malformed members are refused with a message naming the
 * member, and that socket names too long for a socket path still open.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <support/ServiceOutcome.h>
#include <support/TestSupport.h>
#include <thread>
#include <Vorn/Format.h>
#include <Vorn/IO/IStream.h>
#include <Vorn/IO/NamedPipeClientStream.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Platform/Proxy/Http/Context.h>

namespace fs = std::filesystem;

using Vorn::Platform::Proxy::Http::Context;

namespace {

// Builds a request JSON in the host's form for a POST to /in. The request pipe member is added
// only when a name is given, so tests that send no body leave it out.
std::string requestJson(const std::string& address, const std::string& responsePipe, const std::string& requestPipe)
{
    Vorn::Json::Object connection;
    connection.add("secure", true).add("clientIpAddress", address).add("clientPort", 4321).add("serverPort", 8080);
    Vorn::Json::Object json;
    // The Content-Length of 5 matches the five bytes "hello" that the host threads write.
    json.addJson("request", R"({"method":"POST","requestUri":"/in","version":"1.1","headers":{"Content-Length":"5"}})");
    json.add("pipeResponse", responsePipe);
    json.addJson("connection", connection.toJson());
    if (!requestPipe.empty()) {
        json.add("pipeRequest", requestPipe);
    }
    return json.toJson();
}

} // namespace

TEST(PluginHttpContextTest, ReadsTheBodyAndAnswersThroughTheHostSockets)
{
    // Held in a unique_ptr so the host thread can destroy it after writing, which ends the body
    // stream on the plug-in's side.
    auto requestPipe = std::make_unique<Vorn::IO::NamedPipeServerStream>("vorn-http-request-test");
    const std::string requestName = requestPipe->name();
    Vorn::IO::NamedPipeServerStream responsePipe("vorn-http-response-test");
    std::string answer;
    // The host's read loop ends only when the Context closes the response pipe. That happens when
    // ctx leaves the inner block, which is why the block closes before host.join().
    std::thread host([&] {
        // As the host does: the whole body, then the end of it.
        requestPipe->write("hello", 5);
        requestPipe.reset();
        char buffer[256];
        while (uint64_t count = responsePipe.read(buffer, sizeof buffer)) {
            answer.append(buffer, count);
        }
    });
    {
        Context ctx(Vorn::Json::parse(requestJson("::ffff:127.0.0.1", responsePipe.name(), requestName)));
        EXPECT_EQ(ctx.connectionInfo().clientIpAddress.toString(), "127.0.0.1");
        EXPECT_EQ(ctx.connectionInfo().clientPort, 4321);
        EXPECT_TRUE(ctx.connectionInfo().secure);
        EXPECT_EQ(ctx.request().method(), "POST");
        char five[5];
        ASSERT_EQ(ctx.request().body()->read(five, 5), 5u);
        // five has no terminating NUL, so "%.5s" stops after five characters, giving the JSON
        // string "\"hello\"".
        ctx.response().setBodyJson(Vorn::format("\"%.5s\"", five));
        ctx.sendResponse();
    }
    host.join();
    // The status line and the body after the blank line that ends the headers are checked in the
    // raw bytes the host read.
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n\"hello\""), std::string::npos) << answer;
}

TEST(PluginHttpContextTest, RefusesBadAddressesAndForeignSockets)
{
    Vorn::IO::NamedPipeServerStream responsePipe("vorn-http-response-refuse");
    EXPECT_EQ(
        Vorn::Test::messageOf([&] { Context ctx(Vorn::Json::parse(requestJson("nowhere", responsePipe.name(), ""))); }),
        "Parsing ip address failed  | ipAddress=nowhere | error=not an IPv4 or IPv6 address");
    // This pipe exists and listens, but its name is not of the hand-off form, so the Context
    // refuses it by path.
    Vorn::IO::NamedPipeServerStream other("some-other-pipe");
    EXPECT_EQ(
        Vorn::Test::messageOf([&] { Context ctx(Vorn::Json::parse(requestJson("127.0.0.1", other.name(), ""))); }),
        "Not an HTTP hand-off socket | path=" + other.name());
    // The name has a hand-off form, but no server listens there, so construction throws; the
    // message is not pinned.
    EXPECT_ANY_THROW(Context(Vorn::Json::parse(requestJson("127.0.0.1", "/tmp/vorn-http-response-x", ""))));
}

TEST(PluginHttpContextTest, RefusesARequestJsonNotOfTheHostsFormNamingTheMember)
{
    // path is a dotted member path into the valid request JSON; outcome is the expected text, or
    // "ok" when construction succeeds.
    struct Case {
        const char* path;
        std::string value; // JSON; empty: the member removed
        std::string outcome;
    };
    const std::string invalid = "invalidOperation: Invalid parameter | parameter=";
    const std::string missing = "invalidOperation: Missing parameter | parameter=";
    for (const Case& c : {
             Case{"connection", "", missing + "connection | expected=an object"},
             {"connection", "[]", invalid + "connection | expected=an object | got=an array"},
             {"connection.clientPort", "4294971617",
              invalid + "connection.clientPort | expected=an integer from 0 "
                        "to 65535 | got=4294971617"},
             {"connection.serverPort", R"("80x")",
              invalid + R"(connection.serverPort | expected=an integer from 0 )"
                        R"(to 65535 | got="80x")"},
             {"connection.secure", R"({})",
              invalid + "connection.secure | expected=true, false, 1 or 0, or the text \"true\", \"false\", \"1\" or "
                        "\"0\" | got=an object"},
             {"connection.clientIpAddress", "", missing + "connection.clientIpAddress | expected=a text or a number"},
             {"request", "", missing + "request | expected=an object"},
             {"request.headers", "", missing + "request.headers | expected=an object of header texts"},
             {"request.headers", "{\"Host\":{}}",
              invalid + "request | expected=an HTTP request: method, "
                        "requestUri and version as texts, headers an object of "
                        "texts"},
             {"pipeResponse", "", missing + "pipeResponse | expected=a text or a number"},
             {"pipeRequest", "[]", invalid + "pipeRequest | expected=a text or a number | got=an array"},
             // The forms the host writes, and what its request's JSON form also takes.
             {"connection.clientPort", R"("4321")", "ok"},
             {"pipeRequest", "null", "ok"},
             {"request.headers", R"(["a"])", "ok"},
         }) {
        SCOPED_TRACE(std::string(c.path) + " " + c.value);
        // A response socket of its own that would open (it takes few connections it has not accepted):
        // each refusal comes before any socket is touched.
        Vorn::IO::NamedPipeServerStream responsePipe("vorn-http-response-form");
        // Every case starts from a request that is valid, so only the member under test differs.
        const std::string valid = requestJson("127.0.0.1", responsePipe.name(), "");
        const std::string json = Vorn::Test::withMember(valid, c.path, c.value);
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { Context ctx(Vorn::Json::parse(json)); }), c.outcome);
    }
    // A top-level value that is not an object is refused before any member is looked at.
    EXPECT_EQ(Vorn::Test::outcomeOf([] { Context ctx(Vorn::Json::parse("5")); }),
              "invalidOperation: Invalid parameters | expected=an object | got=5");
}

TEST(PluginHttpContextTest, OpensHandOffSocketsWhosePathsWereCut)
{
    // A long runtime folder and a long IPv6 client address: the host's socket names do not fit a
    // socket path whole, yet the plug-in must still know them for hand-off sockets.
    Vorn::Test::TempDir runtime;
    // The folder path is at least 50 characters. For example, a runtime path of 20 characters
    // gives min(21, 40) = 21 and 29 'r's, so 20 + 1 + 29 = 50. A runtime path of 39 or more
    // characters gets 10 'r's and is longer still.
    const fs::path folder =
        runtime.path() / std::string(50 - std::min<size_t>(runtime.path().string().size() + 1, 40), 'r');
    fs::create_directory(folder);
    // Owner-only permissions, as the XDG base directory rules require for a runtime directory.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // The previous value is saved so the environment can be put back after the test, whatever its
    // outcome.
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = previous ? previous : "";
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    const std::string client = "2001:db8:85a3:1234:5678:8a2e:370:7334";
    // A 37-character IPv6 address and the largest port make the longest name the host would build.
    auto requestPipe = std::make_unique<Vorn::IO::NamedPipeServerStream>("vorn-http-request-" + client + "-65535");
    Vorn::IO::NamedPipeServerStream responsePipe("vorn-http-response-" + client + "-65535");
    const std::string requestName = requestPipe->name();
    // If the plug-in refuses the socket, the write throws. It is swallowed here so the thread
    // still drops its pipe and can be joined.
    std::thread host([&] {
        try {
            requestPipe->write("hello", 5);
        } catch (const std::exception&) {
            // The plug-in refused the socket: nobody reads.
        }
        requestPipe.reset();
    });
    std::string failure;
    try {
        Context ctx(Vorn::Json::parse(requestJson(client, responsePipe.name(), requestName)));
        EXPECT_EQ(ctx.request().body()->toString(), "hello");
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Connecting a client lets the blocked host thread go on, so host.join() cannot hang after a
    // failure.
    if (!failure.empty()) {
        // The host is still waiting for its client.
        Vorn::IO::NamedPipeClientStream unblock(requestName);
    }
    host.join();
    if (previous) {
        ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Checked only after the environment is restored, so a failure does not leave XDG_RUNTIME_DIR
    // changed.
    EXPECT_EQ(failure, "");
    // With the folder at least 50 characters and the name 18 + 37 + 6 = 61 characters, the sum is
    // at least 122. That is past the 107 bytes a Unix socket path can hold, so the names really
    // were cut.
    EXPECT_GT(folder.string().size() + 10 + 1 + ("vorn-http-request-" + client + "-65535").size(), 107u);
    // The name the server stream actually uses fits within 107 bytes, so the stream has shortened
    // it.
    EXPECT_LE(responsePipe.name().size(), 107u);
}
