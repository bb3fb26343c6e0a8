/*
 * Tests the library's TLS sockets against the openssl command-line tool in both directions. A
 * library server, built from a PassiveSocket and a TlsContext drawn from the test PKI, is probed
 * with `openssl s_client` for chain delivery, minimum protocol, TLS 1.2 resumption without tickets
 * and cipher exclusion. A library client (ActiveSocket) talks to `openssl s_server -rev` to check
 * chain and name verification and when a server name is sent. serveLines runs the server side on
 * its own thread and reports each connection's failure as text, which leaves the test thread free
 * to run the child process. sServer returns only once the port is listening, so the client cannot
 * connect too early.
 */
#include "support/TestPki.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>
#include <Vorn/Net/Utils.h>

using namespace Vorn::Net::Socket;
using namespace std::chrono_literals;
using Vorn::Test::ChildResult;
using Vorn::Test::TestPki;

namespace {

// Every certificate, key and trust file used below is a path inside this shared PKI fixture.
const TestPki& pki()
{
    return TestPki::instance();
}

// Builds a server context either from a PKCS#12 bundle or from a PEM chain plus key;
// excludedCiphers goes into the options unchanged and is empty by default.
std::shared_ptr<TlsContext> serverContext(bool pkcs12, const std::string& excludedCiphers = {})
{
    TlsOptions options;
    options.excludedSslCiphers = excludedCiphers;
    // Both branches load the same localhost identity, so a test that loops over `pkcs12` compares
    // only the two file formats.
    if (pkcs12) {
        options.pkcs12File = pki().path("localhost.p12");
        options.pkcs12Password = "secret";
    } else {
        options.certFile = pki().path("localhost-chain.pem");
        options.privateKeyFile = pki().path("localhost.key");
    }
    options.certAuthLocation = {3, pki().path("root.pem")};
    return std::make_shared<TlsContext>(options);
}

std::shared_ptr<TlsContext> clientContext()
{
    // s_server sends no chain with its second (-cert2) certificate, so the client knows the intermediate.
    TlsOptions options;
    options.certAuthLocation = {3, pki().path("authorities.pem")};
    return std::make_shared<TlsContext>(options);
}

// Serves `connections` TLS clients on the listener: reads one line and answers it in capitals.
// Returns what went wrong with each connection ("" when it was served).
std::future<std::vector<std::string>> serveLines(PassiveSocket& listener, std::shared_ptr<TlsContext> context,
                                                 int connections)
{
    // The lambda holds the listener by reference, so the listener must outlive the thread; each
    // test here calls get() on the future before its listener goes out of scope.
    return std::async(std::launch::async, [&listener, context, connections] {
        std::vector<std::string> outcomes;
        // Each failure is caught inside the loop and the next accept still runs, so the result
        // holds exactly one entry per expected connection, in accept order.
        for (int i = 0; i < connections; ++i) {
            try {
                // An accept that waits longer than 20 s throws and becomes that connection's error
                // entry.
                auto socket = listener.acceptBlocking(20s);
                socket->setTimeout(10s);
                socket->startTls(context);
                std::vector<unsigned char> line;
                // Keeps receiving until the buffer holds a newline or a receive returns 0, then
                // answers whatever has arrived.
                while (std::find(line.begin(), line.end(), '\n') == line.end()) {
                    if (socket->receiveBlocking(line) == 0) {
                        break;
                    }
                }
                std::string answer(line.begin(), line.end());
                // For example, "hello\n" is sent back as "HELLO\n".
                std::transform(answer.begin(), answer.end(), answer.begin(), ::toupper);
                socket->sendBlocking(answer.data(), static_cast<int>(answer.size()));
                socket->shutdown();
                outcomes.emplace_back();
            } catch (const std::exception& e) {
                outcomes.emplace_back(e.what());
            }
        }
        return outcomes;
    });
}

// Verifies the server against root.pem alone and requires the name "localhost".
// -verify_return_error makes a failed verification end the client with a nonzero exit. -ign_eof
// keeps it from quitting when its stdin input runs out, so it waits for the reply. Callers append
// protocol options through `extra`.
ChildResult sClient(int port, std::vector<std::string> extra, const std::string& input = "hello\n")
{
    std::vector<std::string> argv{"/usr/bin/openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-servername",
                                  "localhost",
                                  "-verify_hostname",
                                  "localhost",
                                  "-CAfile",
                                  pki().path("root.pem"),
                                  "-verify_return_error",
                                  "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Vorn::Test::runChild(argv, {}, input, 20s);
}

// Runs `openssl s_server -rev` for one connection; waits until it listens.
std::future<ChildResult> sServer(int port, const std::string& certificate, const std::string& key,
                                 std::vector<std::string> extra = {})
{
    // -naccept 1 makes s_server exit after one connection, so the future completes. -rev sends
    // each line back reversed, so "hello\n" comes back as "olleh\n".
    std::vector<std::string> argv{
        "/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", certificate, "-key", key,
        "-naccept",         "1",        "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // argv is captured by value because the thread outlives this call.
    auto server = std::async(std::launch::async, [argv] { return Vorn::Test::runChild(argv, {}, "", 60s); });
    // Polls the kernel's listening ports until this one appears. EXPECT_TRUE only records a
    // failure, so the future is returned even after a timeout.
    EXPECT_TRUE(Vorn::Test::waitFor([port] { return Vorn::Net::usedTcpPorts().contains(port); }));
    return server;
}

// Connects by `host`, starts TLS with clientContext() and the given server name, sends one line
// and returns the reply up to its newline. Verification errors propagate to the caller as
// exceptions.
std::string exchangeWith(int port, const std::string& host, const std::optional<std::string>& serverName)
{
    ActiveSocket client;
    client.setTimeout(10s);
    client.connectBlocking(host, port);
    client.startTls(clientContext(), serverName);
    client.sendBlocking("hello\n", 6);
    std::vector<unsigned char> reply;
    // The loop body is empty because the condition itself does the receiving. It stops at a
    // newline or when a receive returns 0 or less.
    while (std::find(reply.begin(), reply.end(), '\n') == reply.end() && client.receiveBlocking(reply) > 0) {
    }
    client.shutdown();
    return std::string(reply.begin(), reply.end());
}

} // namespace

TEST(TlsSocketTest, ServesOpensslClientWithItsChain)
{
    // The client trusts only the root, so it accepts the server only when the intermediate is sent,
    // from a PEM chain file as from a PKCS#12 file.
    for (const bool pkcs12 : {false, true}) {
        SCOPED_TRACE(pkcs12 ? "PKCS#12" : "PEM");
        PassiveSocket listener;
        // No port is given, so the tests read the chosen port back from listener.port().
        listener.listen(std::nullopt);
        auto served = serveLines(listener, serverContext(pkcs12), 1);
        const ChildResult client = sClient(listener.port(), {"-quiet"});
        EXPECT_EQ(client.exitCode, 0) << client.err;
        EXPECT_NE(client.out.find("HELLO"), std::string::npos) << client.out;
        // Exactly one connection, served without error.
        EXPECT_EQ(served.get(), std::vector<std::string>{""});
    }
}

TEST(TlsSocketTest, ServerRefusesProtocolsBelowItsMinimum)
{
    PassiveSocket listener;
    listener.listen(std::nullopt);
    auto served = serveLines(listener, serverContext(false), 1);
    // The client is forced to TLS 1.1 and, with security level 0, would accept it itself, so a
    // nonzero exit shows that the server refused. The server's failure text must name
    // ActiveSocket::receiveBlocking as its operation.
    const ChildResult client = sClient(listener.port(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_NE(client.exitCode, 0);
    const auto outcomes = served.get();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_NE(outcomes[0].find("operation=Vorn::Net::Socket::ActiveSocket::receiveBlocking"), std::string::npos)
        << outcomes[0];
}

TEST(TlsSocketTest, Tls12SessionsResumeWithoutTickets)
{
    PassiveSocket listener;
    listener.listen(std::nullopt);
    // The first client saves its session with -sess_out and the second offers it with -sess_in.
    // "Reused" together with the missing "TLS session ticket:" line shows that the server resumed
    // from its own session cache.
    auto served = serveLines(listener, serverContext(false), 2);
    const std::string session = pki().path("session.pem");
    const ChildResult first = sClient(listener.port(), {"-tls1_2", "-sess_out", session});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("TLS session ticket:"), std::string::npos) << "the server must not issue tickets";
    const ChildResult second = sClient(listener.port(), {"-tls1_2", "-sess_in", session});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("Reused, TLSv1.2"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("HELLO"), std::string::npos);
    EXPECT_EQ(served.get(), (std::vector<std::string>{"", ""}));
}

TEST(TlsSocketTest, ClientVerifiesChainAndNameOfOpensslServer)
{
    // s_server presents the "localhost" certificate only to clients that ask for it by name.
    const int port = Vorn::Test::freeTcpPort();
    auto server = sServer(port, pki().path("other-chain.pem"), pki().path("other.key"),
                          {"-servername", "localhost", "-cert2", pki().path("localhost-chain.pem"), "-key2",
                           pki().path("localhost.key")});
    // No explicit server name is passed, yet the localhost certificate is verified, so the name is
    // taken from the host.
    EXPECT_EQ(exchangeWith(port, "localhost", std::nullopt), "olleh\n");
    server.get();

    // Each s_server handles only one connection, so the address case needs a second server on a
    // new port. That case passes "localhost" explicitly.
    const int second = Vorn::Test::freeTcpPort();
    auto byAddress = sServer(second, pki().path("other-chain.pem"), pki().path("other.key"),
                             {"-servername", "localhost", "-cert2", pki().path("localhost-chain.pem"), "-key2",
                              pki().path("localhost.key")});
    EXPECT_EQ(exchangeWith(second, "127.0.0.1", std::string("localhost")), "olleh\n");
    byAddress.get();
}

TEST(TlsSocketTest, ClientSendsNoServerNameForAnAddress)
{
    // s_server reports the name a client asks for when it has a name of its own to match against.
    struct Case {
        const char* host;
        bool nameSent;
    };
    for (const Case& c : {Case{"localhost", true}, {"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        const int port = Vorn::Test::freeTcpPort();
        auto server = sServer(port, pki().path("other-chain.pem"), pki().path("other.key"),
                              {"-servername", "localhost", "-cert2", pki().path("localhost-chain.pem"), "-key2",
                               pki().path("localhost.key")});
        TlsOptions options;
        options.verifyPeer = false; // the name on the wire is the point here, not the certificate
        ActiveSocket client;
        client.setTimeout(10s);
        client.connectBlocking(c.host, port);
        client.startTls(std::make_shared<TlsContext>(options), std::nullopt);
        client.sendBlocking("hello\n", 6);
        std::vector<unsigned char> reply;
        while (std::find(reply.begin(), reply.end(), '\n') == reply.end() && client.receiveBlocking(reply) > 0) {
        }
        client.shutdown();
        // Waits for s_server to exit before its output is read.
        const ChildResult result = server.get();
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "olleh\n");
        // s_server's report is searched for in stdout and stderr together.
        EXPECT_EQ((result.out + result.err).find("Hostname in TLS extension") != std::string::npos, c.nameSent)
            << result.out << result.err;
    }
}

// Each server's certificate fails in a different way: a wrong name under a known intermediate, or
// an unknown root. exchangeWith must throw CertificateValidationException carrying the rejected
// certificate's issuer.
TEST(TlsSocketTest, ClientRefusesWrongNameAndUnknownAuthority)
{
    struct Case {
        const char* name;
        const char* certificate;
        const char* key;
        const char* issuer;
    };
    const Case cases[] = {
        {"name mismatch", "other.pem", "other.key", "/CN=Vorn Test Intermediate"},
        {"unknown root", "stranger.pem", "stranger.key", "/CN=Vorn Test strangerRoot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = Vorn::Test::freeTcpPort();
        auto server = sServer(port, pki().path(c.certificate), pki().path(c.key));
        try {
            exchangeWith(port, "localhost", std::nullopt);
            // Reached only when the handshake succeeded.
            ADD_FAILURE() << "the handshake must fail";
        } catch (const CertificateValidationException& e) {
            EXPECT_EQ(e.issuer(), c.issuer);
        }
        // The child is joined whether or not the handshake failed.
        server.get();
    }
}

TEST(TlsSocketTest, ExcludedCiphersIncludeTls13Suites)
{
    struct Case {
        std::string excluded;
        std::string cipher; // what a TLS 1.3 client then gets; empty: no TLS 1.3 handshake at all
    };
    // The first case separates suites with ';' and the second with ':'. Excluding two of OpenSSL's
    // three default TLS 1.3 suites leaves TLS_AES_128_GCM_SHA256. Excluding all three leaves a
    // -tls1_3 client with no handshake possible.
    for (const Case& c : {Case{"TLS_AES_256_GCM_SHA384;TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
                          Case{"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", ""}}) {
        SCOPED_TRACE(c.excluded);
        PassiveSocket listener;
        listener.listen(std::nullopt);
        auto served = serveLines(listener, serverContext(false, c.excluded), 1);
        const ChildResult client = sClient(listener.port(), {"-tls1_3"});
        if (c.cipher.empty()) {
            EXPECT_NE(client.exitCode, 0) << client.out;
            // serveLines yields one entry here, so front() is the single connection's outcome, and
            // it must be an error.
            EXPECT_NE(served.get().front(), "");
        } else {
            EXPECT_EQ(client.exitCode, 0) << client.err;
            EXPECT_NE(client.out.find("Cipher is " + c.cipher), std::string::npos) << client.out;
            EXPECT_EQ(served.get(), std::vector<std::string>{""});
        }
    }
}
