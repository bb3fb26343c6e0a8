// The messaging client's transport against small python brokers: TLS with the tests' CA
// (accepted when trusted and the name matches, refused otherwise), a server that never
// completes the WebSocket handshake, and frames the client cannot read.
#include "../BrokerTestSupport.h"
#include "support/TaskEngineParts.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/IServiceCaller.h>
#include <VornPlatform/Messaging/Client/Manager.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace VornPlatform::Messaging::Client;
using Vorn::Test::ChildProcess;
using Vorn::Test::runChild;
using Vorn::Test::waitFor;
namespace fs = std::filesystem;

class NoCalls : public Vorn::Platform::IServiceCaller {
public:
    Vorn::Variant call(const std::string&, const std::string&, const std::string&) const override { return {}; }
};

std::string script()
{
    return (fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "tls_broker.py").string();
}

struct ClientTransportTest : ::testing::Test, Vorn::Test::TaskEngineParts<> {
    NoCalls calls;
    int port = Vorn::Test::freeTcpPort();

    void SetUp() override
    {
        if (runChild({"/usr/bin/python3", "-c", "import websockets"}).exitCode != 0) {
            GTEST_SKIP() << "python3-websockets is not installed";
        }
        engine->start();
        engine->addQueue("platform/services", 4);
        engine->addQueue("messagingClientConnections", 4);
    }
    void TearDown() override
    {
        engine->stop();
        pool->stop();
    }
    Manager::Options options(bool trustTheCa)
    {
        Manager::Options made;
        made.reconnect.delayMin = std::chrono::milliseconds(50);
        made.reconnect.delayMax = std::chrono::milliseconds(100);
        made.reconnect.handshakeTimeout = std::chrono::milliseconds(300);
        if (trustTheCa) {
            made.tlsOptions.certAuthLocation = {3, Vorn::Test::TestPki::instance().path("root.pem")};
        }
        return made;
    }
    /// Says hello to the broker at `url`; true when the broker saw the hello frame within `wait`
    /// (short where the answer must be no, generous where it must be yes).
    bool helloReaches(ChildProcess& broker, const Manager::Options& managerOptions, const std::string& url,
                      std::chrono::milliseconds wait)
    {
        const auto hellos = [&broker] {
            const std::string& out = broker.out();
            size_t count = 0;
            for (size_t at = out.find("request 200"); at != std::string::npos; at = out.find("request 200", at + 1)) {
                ++count;
            }
            return count;
        };
        const size_t before = hellos();
        Manager client(managerOptions, log, engine, calls);
        client.start();
        client.addRequest(Vorn::Url(url),
                          std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        const bool reached = waitFor([&] { return hellos() > before; }, wait);
        client.stop();
        return reached;
    }
};

TEST_F(ClientTransportTest, TlsVerifiesChainAndName)
{
    // A certificate for the name alone, so that an address is not the name it was made for.
    const auto& pki = Vorn::Test::TestPki::instance();
    ChildProcess broker({"/usr/bin/python3", script(), "wss", std::to_string(port), pki.path("localhostName-chain.pem"),
                         pki.path("localhostName.key")});
    ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
    const std::string url = "wss://localhost:" + std::to_string(port) + "/platform/messages";

    // Not trusted (the system store does not know the test's CA): refused.
    const auto refused = std::chrono::seconds(2);
    const auto accepted = std::chrono::seconds(30);
    EXPECT_FALSE(helloReaches(broker, options(false), url, refused));
    std::string logged = log->getAndClear();
    // The chain the broker sends ends at the intermediate, whose issuer nobody trusts.
    EXPECT_NE(logged.find("Handshake operation failed. | error=Certificate refused | reason=unable to get local "
                          "issuer certificate | subject=/CN=Vorn Test Intermediate"),
              std::string::npos)
        << logged;
    // Trusted, but the certificate names another host: refused, and the error says so.
    EXPECT_FALSE(helloReaches(broker, options(true), "wss://127.0.0.1:" + std::to_string(port) + "/", refused));
    logged = log->getAndClear();
    EXPECT_NE(logged.find("reason=IP address mismatch | subject=/CN=localhost"), std::string::npos) << logged;
    // Trusted and the right name: the hello arrives.
    EXPECT_TRUE(helloReaches(broker, options(true), url, accepted)) << log->getAndClear();
    // Verification explicitly off accepts the untrusted certificate.
    Manager::Options unchecked = options(false);
    unchecked.tlsOptions.verifyPeer = false;
    EXPECT_TRUE(helloReaches(broker, unchecked, "wss://127.0.0.1:" + std::to_string(port) + "/", accepted));
    // A host name is sent as the server name; an address is not.
    EXPECT_NE(broker.out().find("sni localhost\n"), std::string::npos) << broker.out();
    EXPECT_EQ(broker.out().find("sni 127.0.0.1"), std::string::npos) << broker.out();
}

TEST_F(ClientTransportTest, SilentServerFailsTheHandshake)
{
    ChildProcess broker({"/usr/bin/python3", script(), "silent", std::to_string(port)});
    ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
    Manager client(options(false), log, engine, calls);
    client.start();
    client.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(port) + "/"),
                      std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
    EXPECT_TRUE(waitFor([&] {
        const std::string text = log->getAndClear();
        return text.find(
                   "Client connection failed. Waiting for another attempt. | error=Handshake operation failed.") !=
               std::string::npos;
    }));
    client.stop();
}

TEST_F(ClientTransportTest, BrokerBreakingTheProtocolIsClosedAtOnce)
{
    struct Case {
        const char* kind;
        int closeCode;
        bool shipped; // every limit as shipped: its close handshake's wait (15 s) is too near to bound
    };
    for (const Case& c : {Case{"utf8", 1007, false}, Case{"oversize", 1009, false}, Case{"utf8", 1007, true}}) {
        SCOPED_TRACE(std::string(c.kind) + (c.shipped ? " at the shipped limits" : ""));
        const int brokerPort = Vorn::Test::freeTcpPort();
        ChildProcess broker({"/usr/bin/python3", script(), "corrupt", std::to_string(brokerPort), c.kind});
        ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
        // The default limits, but for the two that bound the close handshake's wait for the broker
        // (what must not happen): at the defaults that wait ends after 15 s, with these after two
        // minutes, far from the bound below.
        Manager::Options settings;
        if (!c.shipped) {
            settings.reconnect.handshakeTimeout = std::chrono::seconds(120);
            settings.reconnect.idleTimeout = std::chrono::seconds(240);
        }
        Manager client(settings, log, engine, calls);
        client.start();
        client.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(brokerPort) + "/"),
                          std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        ASSERT_TRUE(broker.waitForOutput("close " + std::to_string(c.closeCode) + "\n")) << broker.out();
        const auto closeSent = std::chrono::steady_clock::now();
        EXPECT_TRUE(broker.waitForOutput("eof", std::chrono::seconds(150)));
        const auto took = std::chrono::steady_clock::now() - closeSent;
        std::cout << "[ measured ] the client hung up "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after its close\n";
        if (!c.shipped) {
            // At once; the close handshake's wait for a broker that never answers is two minutes.
            EXPECT_LT(took, std::chrono::seconds(20));
        }
        const std::string expected =
            "Closed the connection after a protocol error of the broker | closeCode=" + std::to_string(c.closeCode);
        std::string logged;
        EXPECT_TRUE(waitFor([&] {
            logged += log->getAndClear();
            return logged.find(expected) != std::string::npos;
        })) << logged;
        client.stop();
    }
}

TEST_F(ClientTransportTest, MuteBrokerFailsByReplyTimeoutOrIdleTimeout)
{
    ChildProcess broker({"/usr/bin/python3", script(), "mute", std::to_string(port)});
    ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
    struct Case {
        const char* name;
        std::chrono::milliseconds replyTimeout;
        std::chrono::milliseconds idleTimeout;
        const char* failure;
    };
    for (const Case& c : {Case{"request never answered", std::chrono::milliseconds(300), std::chrono::seconds(30),
                               "The broker did not answer the request in time"},
                          Case{"pings never answered", std::chrono::seconds(30), std::chrono::milliseconds(400),
                               "Read operation failed."}}) {
        SCOPED_TRACE(c.name);
        Manager::Options made = options(false);
        made.reconnect.replyTimeout = c.replyTimeout;
        made.reconnect.idleTimeout = c.idleTimeout;
        Manager client(made, log, engine, calls);
        client.start();
        client.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(port) + "/"),
                          std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        EXPECT_TRUE(waitFor([&] { return log->getAndClear().find(c.failure) != std::string::npos; }));
        client.stop();
    }
}

TEST_F(ClientTransportTest, AnswersToCommandsWaitWithinTheirBoundAndEchoACutRequestId)
{
    // At the shipped settings. A broker that floods the client with commands and never reads: the
    // answers fill the socket, then the connection's bound, and the client stops reading; before,
    // every answer was queued (300,000 of them held some 30 MB). One that reads is answered at the
    // pace it reads, each answer echoing the request id cut as an echo is.
    const Manager::Options shipped;
    const size_t bound = shipped.reconnect.maxQueuedBytes;
    struct Case {
        const char* name;
        int commands;
        int requestIdBytes;
        const char* mode;
    };
    for (const Case& c : {Case{"never reads", 300000, 1, "mute"}, Case{"reads", 1000, 65536, "reads"}}) {
        SCOPED_TRACE(c.name);
        const int brokerPort = Vorn::Test::freeTcpPort();
        ChildProcess broker({"/usr/bin/python3", script(), "commands", std::to_string(brokerPort),
                             std::to_string(c.commands), std::to_string(c.requestIdBytes), c.mode});
        ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
        Manager client(shipped, log, engine, calls);
        client.start();
        const Vorn::Url url("ws://127.0.0.1:" + std::to_string(brokerPort) + "/");
        client.addRequest(url, std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        size_t most = 0;
        std::string logged;
        const auto sees = [&](const std::string& text) {
            most = std::max(most, client.queuedBytes(url));
            logged += log->getAndClear();
            return logged.find(text) != std::string::npos || broker.out().find(text) != std::string::npos;
        };
        if (std::string(c.mode) == "mute") {
            // A loaded machine makes the broker slow to write its commands: the wait is generous, as a
            // client that queued without a bound would never say it waits.
            EXPECT_TRUE(waitFor([&] { return sees("reading from it waits"); }, std::chrono::minutes(4))) << logged;
            // Past the bound by one answer at most: the last one read before the reading waited.
            EXPECT_LE(most, bound + 1024);
            EXPECT_EQ(broker.out().find("all sent"), std::string::npos) << broker.out();
        } else {
            const std::string answered = "answered " + std::to_string(c.commands) + " longest=";
            EXPECT_TRUE(waitFor([&] { return sees(answered); }, std::chrono::minutes(2))) << broker.out();
            const size_t at = broker.out().find(answered);
            ASSERT_NE(at, std::string::npos);
            // The request id's first 256 bytes and the mark of its length.
            EXPECT_EQ(std::stoi(broker.out().substr(at + answered.size())),
                      static_cast<int>(Vorn::Platform::echoedText(std::string(65536, 'r')).size()));
            EXPECT_EQ(logged.find("Client connection failed"), std::string::npos) << logged;
        }
        std::cout << "[ measured ] " << c.name << ": at most " << most << " bytes waited to be sent (bound " << bound
                  << ")\n";
        client.stop();
    }
}

TEST_F(ClientTransportTest, AFrameItCannotReadFailsTheConnectionNamingTheFrameAndTheKey)
{
    // At the shipped settings. Each frame answers the client's hello; the connection fails naming
    // the frame and what it lacks, never with the value type's own words and never with the broker's
    // bytes (control characters included; the test's log keeps them as they come).
    struct Case {
        const char* name;
        std::string frame;
        std::string refusal;
    };
    const std::string hostile = "\\u0001\\u001b[2J\\u0000\\r\\n";
    const std::vector<Case> cases = {
        {"a reply without requestId", R"({"opcode":3,"data":1})",
         "a key it needs is missing | frame=reply (opcode 3) | key=requestId"},
        {"a command whose requestId is an object", R"({"opcode":4,"requestId":{"a":")" + hostile + R"("},"data":{}})",
         "a key holds another type than it needs | frame=command (opcode 4) | key=requestId | expected=string or "
         "null | got=object"},
        {"no opcode", R"({"requestId":")" + hostile + R"(","data":null})",
         "a key it needs is missing | frame=unknown | key=opcode"},
        {"an opcode as text", R"({"opcode":"3","requestId":"","data":1})",
         "a key holds another type than it needs | frame=unknown | key=opcode | expected=integer | got=string"},
        {"an opcode beyond 32 bits", R"({"opcode":4294967299,"requestId":"","data":1})",
         "a key holds a number out of its range | frame=unknown | key=opcode | expected=integer of 32 bits"},
        {"no data", R"({"opcode":3,"requestId":""})", "a key it needs is missing | frame=reply (opcode 3) | key=data"},
        {"an array", "[1,2]", "it is no JSON object | frame=unknown | got=array"},
        // The reader takes control characters inside a string as they come.
        {"control characters in a frame without data", std::string("{\"opcode\":1,\"requestId\":\"\x01\x1b[2J\"}"),
         "a key it needs is missing | frame=message (opcode 1) | key=data"},
        {"no JSON", std::string("\x01\x1b[2J{"), "it is not JSON | frame=unknown | error=Invalid character #1 at 0"},
        {"a message without topic",
         R"({"opcode":1,"requestId":null,"data":{"id":1,"subscriptionId":2,"params":{"x":")" + hostile + R"("}}})",
         "a key it needs is missing | frame=message (opcode 1) | key=data.topic"},
        {"a message whose id is text",
         R"({"opcode":1,"requestId":null,"data":{"id":")" + hostile +
             R"(","subscriptionId":2,"topic":"t","params":null}})",
         "a key holds another type than it needs | frame=message (opcode 1) | key=data.id | expected=integer | "
         "got=string"},
        {"a message whose data is text", R"({"opcode":1,"requestId":null,"data":")" + hostile + R"("})",
         "a key holds another type than it needs | frame=message (opcode 1) | key=data | expected=object | "
         "got=string"},
        {"an error whose msg is a number", R"({"opcode":2,"requestId":"","data":{"code":3,"msg":5}})",
         "a key holds another type than it needs | frame=error (opcode 2) | key=data.msg | expected=string | "
         "got=integer"},
    };
    const Manager::Options shipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex;
        for (const unsigned char byte : c.frame)
            hex += Vorn::format("%02x", byte);
        const int brokerPort = Vorn::Test::freeTcpPort();
        ChildProcess broker({"/usr/bin/python3", script(), "frame", std::to_string(brokerPort), hex});
        ASSERT_TRUE(broker.waitForOutput("listening")) << broker.out();
        Manager client(shipped, log, engine, calls);
        client.start();
        client.addRequest(Vorn::Url("ws://127.0.0.1:" + std::to_string(brokerPort) + "/"),
                          std::make_shared<HelloRequest>(HelloData{"c", "1", "n", {}, Vorn::Variant()}));
        const std::string expected =
            "Client connection failed. Waiting for another attempt. | error=Broker frame refused: " + c.refusal + "\n";
        std::string logged;
        EXPECT_TRUE(waitFor([&] {
            logged += log->getAndClear();
            return logged.find(expected) != std::string::npos;
        })) << logged;
        client.stop();
        logged += log->getAndClear();
        EXPECT_EQ(logged.find("Variant"), std::string::npos) << logged;
        EXPECT_TRUE(std::none_of(logged.begin(), logged.end(), [](char byte) {
            return static_cast<unsigned char>(byte) < 0x20 && byte != '\n' && byte != '\t';
        })) << logged;
    }
}

} // namespace
