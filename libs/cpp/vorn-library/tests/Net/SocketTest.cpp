/*
 * Exercises the blocking socket classes end to end over loopback: a PassiveSocket listens, an
 * ActiveSocket connects, and the ActiveSocket the listener accepted is driven through data
 * exchange, endpoint reporting, time-outs, cancel and close from another thread, TLS start and
 * port rebinding. Pair builds the connected trio in the order listen, connect, accept, and most
 * tests start from it. messageOf turns an expected exception into its text, so tests compare whole
 * messages that end with the blocking call's operation name. Tests that set a 0ms time-out expect
 * the call to keep waiting until another thread cancels or closes the socket.
 */
#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <support/TestSupport.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <Vorn/Exception.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/PassiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/Socket/TlsContext.h>

using namespace Vorn::Net::Socket;
using namespace std::chrono_literals;

namespace {

// Operation names that time-out and cancel messages end with; tests compare the full text "… |
// operation=" plus one of these.
const std::string kReceive = "Vorn::Net::Socket::ActiveSocket::receiveBlocking";
const std::string kAccept = "Vorn::Net::Socket::PassiveSocket::acceptBlocking";
const std::string kConnect = "Vorn::Net::Socket::ActiveSocket::connectBlocking";
const std::string kSend = "Vorn::Net::Socket::ActiveSocket::sendSome";

// A connected pair over loopback: the client and the socket the listener accepted for it.
struct Pair {
    PassiveSocket listener;
    ActiveSocket client;
    std::unique_ptr<ActiveSocket> server;

    // listen(std::nullopt) must run before port() is read, and the connect completes before
    // acceptBlocking, which would otherwise wait up to its 5 s.
    explicit Pair(const std::string& host = "127.0.0.1")
    {
        listener.listen(std::nullopt);
        client.connectBlocking(host, listener.port(), 5000ms);
        server = listener.acceptBlocking(5000ms);
    }
};

// Turns received bytes into a string so they compare directly with literals.
std::string text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Returns e.what() when the call throws Exception and "no exception" when it returns; any other
// exception type passes through to the test.
template <class Exception, class Call> std::string messageOf(Call&& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(SocketTest, ExchangesDataAndReportsEndpoints)
{
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        Pair pair(host);
        pair.client.sendBlocking("ping", 4);
        std::vector<unsigned char> received;
        // receiveBlocking appends to the vector and returns the count it added, so the loop
        // gathers until four bytes arrived, however the data was split.
        while (received.size() < 4) {
            ASSERT_GT(pair.server->receiveBlocking(received), 0);
        }
        EXPECT_EQ(text(received), "ping");
        // 100000 bytes with each receive capped at 4096 needs at least 25 receives, so the loop
        // also checks that each returns a bounded, positive count.
        const std::string big(100000, 'x'); // more than one receive and one write
        pair.server->sendBlocking(big.data(), static_cast<int>(big.size()));
        received.clear();
        while (received.size() < big.size()) {
            const int got = pair.client.receiveBlocking(received);
            ASSERT_GT(got, 0);
            ASSERT_LE(got, 4096);
        }
        // The accepted socket's remote port is the client's local port, and the client's remote
        // port is the listener's.
        EXPECT_EQ(pair.server->remotePort(), pair.client.localPort());
        EXPECT_EQ(pair.client.remotePort(), pair.listener.port());
        // An IPv4 client of the dual-stack listener is reported as IPv4, not as ::ffff:127.0.0.1.
        const std::string expectedPeer = std::string(host) == "::1" ? "::1" : "127.0.0.1";
        EXPECT_EQ(pair.server->remoteIp().toString(), expectedPeer);
        EXPECT_EQ(pair.client.remoteIp().toString(), expectedPeer);
    }
}

TEST(SocketTest, AcceptedPlainConnectionHoldsOnlyItsOwnDescriptor)
{
    // Counts entries in /proc/self/fd; the iterator's own descriptor is counted in both calls, so
    // the difference is what the accept added.
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    PassiveSocket listener;
    listener.listen(std::nullopt);
    ActiveSocket client;
    client.connectBlocking("127.0.0.1", listener.port(), 5000ms);
    const auto before = openDescriptors();
    std::unique_ptr<ActiveSocket> server = listener.acceptBlocking(5000ms);
    // The accept adds exactly one descriptor for the plain connection.
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_EQ(server->remotePort(), client.localPort());
    client.sendBlocking("ping", 4);
    std::vector<unsigned char> received;
    while (received.size() < 4) {
        ASSERT_GT(server->receiveBlocking(received), 0);
    }
    server->sendBlocking("pong", 4);
    received.clear();
    while (received.size() < 4) {
        ASSERT_GT(client.receiveBlocking(received), 0);
    }
    EXPECT_EQ(text(received), "pong");
}

TEST(SocketTest, PeerCloseGivesZeroOnEveryLaterReceive)
{
    Pair pair;
    pair.client.sendBlocking("x", 1);
    // After one byte and a shutdown, the byte is received once and every later receive returns 0,
    // appending nothing.
    pair.client.shutdown();
    std::vector<unsigned char> received;
    ASSERT_EQ(pair.server->receiveBlocking(received), 1);
    EXPECT_EQ(pair.server->receiveBlocking(received), 0);
    EXPECT_EQ(pair.server->receiveBlocking(received), 0);
    EXPECT_FALSE(pair.server->bytesAvailable());
    EXPECT_EQ(received.size(), 1u);
}

TEST(SocketTest, TimeoutsNameTheCallAndLeaveTheSocketUsable)
{
    Pair pair;
    // A 100 ms time-out makes the receive throw with nothing appended; the same socket still
    // receives "after" once the client sends.
    pair.server->setTimeout(100ms);
    std::vector<unsigned char> received;
    EXPECT_EQ(messageOf<BlockingOperationTimeoutException>([&] { pair.server->receiveBlocking(received); }),
              "Blocking socket operation timeout. | operation=" + kReceive);
    EXPECT_TRUE(received.empty());
    pair.client.sendBlocking("after", 5);
    while (received.size() < 5) {
        pair.server->receiveBlocking(received);
    }
    EXPECT_EQ(text(received), "after");

    // The time-out given to acceptBlocking applies to that call; a client that connects afterwards
    // is still accepted.
    EXPECT_EQ(messageOf<BlockingOperationTimeoutException>([&] { pair.listener.acceptBlocking(100ms); }),
              "Blocking socket operation timeout. | operation=" + kAccept);
    ActiveSocket second;
    second.connectBlocking("127.0.0.1", pair.listener.port());
    EXPECT_NE(pair.listener.acceptBlocking(5000ms), nullptr);

    // A listener whose accept queue is full drops further handshakes: the connect runs into its time-out.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &length);
    std::vector<std::unique_ptr<ActiveSocket>> queued;
    std::string outcome;
    for (int i = 0; i < 8 && outcome.empty(); ++i) {
        queued.push_back(std::make_unique<ActiveSocket>());
        queued.back()->setTimeout(200ms);
        try {
            queued.back()->connectBlocking("127.0.0.1", ntohs(addr.sin_port));
        } catch (const BlockingOperationTimeoutException& e) {
            outcome = e.what();
        }
    }
    ::close(full);
    EXPECT_EQ(outcome, "Blocking socket operation timeout. | operation=" + kConnect);
}

TEST(SocketTest, ConnectFailuresAndModes)
{
    // A socket in Server mode refuses to connect with InvalidOperationException and stays
    // unopened.
    ActiveSocket server(ActiveSocket::Mode::Server);
    EXPECT_EQ(messageOf<Vorn::InvalidOperationException>([&] { server.connectBlocking("example.com", 80); }),
              "Can not connect socket to address example.com. Socket is not in client mode.");
    EXPECT_FALSE(server.opened());

    // A refused connect leaves the socket open, so the object cannot connect again.
    const int closedPort = Vorn::Test::freeTcpPort();
    ActiveSocket client;
    // Cancel before the socket is open must not make later calls fail as canceled; the connects
    // below throw SocketException instead.
    client.cancel(); // not open yet: does nothing and blocks nothing
    EXPECT_THROW(client.connectBlocking("127.0.0.1", closedPort), SocketException);
    EXPECT_THROW(client.connectBlocking("127.0.0.1", closedPort), SocketException);

    // A name the resolver does not know, asked of a private network's resolver.
    const auto unresolved = Vorn::Test::runInPrivateNetwork([] {
        ActiveSocket socket;
        return messageOf<SocketException>([&] { socket.connectBlocking("no-such-host.invalid", 80); });
    });
    if (unresolved) {
        EXPECT_NE(*unresolved, "no exception");
    }
}

TEST(SocketTest, CancelFromAnotherThreadInterruptsAndRefusesLaterCalls)
{
    Pair pair;
    // With no time-out the receive is still waiting after 100 ms; the cancel ends it with the
    // canceled message, and the cancel stays in force, so the next send throws too.
    pair.server->setTimeout(0ms);
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<unsigned char> received;
        return messageOf<BlockingOperationCanceledException>([&] { pair.server->receiveBlocking(received); });
    });
    EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
    pair.server->cancel();
    EXPECT_EQ(receiving.get(), "Blocking socket operation canceled. | operation=" + kReceive);
    EXPECT_THROW(pair.server->sendBlocking("x", 1), BlockingOperationCanceledException);

    // The same holds for a listener: cancel ends an accept that had no time-out.
    auto accepting = std::async(std::launch::async, [&] {
        return messageOf<BlockingOperationCanceledException>([&] { pair.listener.acceptBlocking(0ms); });
    });
    EXPECT_EQ(accepting.wait_for(100ms), std::future_status::timeout);
    pair.listener.cancel();
    EXPECT_EQ(accepting.get(), "Blocking socket operation canceled. | operation=" + kAccept);
}

TEST(SocketTest, CloseFromAnotherThreadInterrupts)
{
    // The connecting side and the accepted side wait differently (an Asio socket, a bare descriptor).
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "connected");
        Pair pair;
        ActiveSocket& socket = accepted ? *pair.server : pair.client;
        socket.setTimeout(0ms);
        std::atomic<int> receiver{0};
        auto receiving = std::async(std::launch::async, [&] {
            std::vector<unsigned char> received;
            // The receiver's thread id lets waitFor confirm the thread is asleep in the receive,
            // so the close lands during the wait rather than before it.
            receiver = static_cast<int>(::gettid());
            return messageOf<BlockingOperationCanceledException>([&] { socket.receiveBlocking(received); });
        });
        // Closed once the receive waits, however late its thread starts on a busy machine.
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return receiver != 0 && Vorn::Test::threadSleeps(receiver); }));
        socket.close();
        EXPECT_EQ(receiving.get(), "Blocking socket operation canceled. | operation=" + kReceive);
        // Unlike cancel, close leaves the socket unopened, and a later send fails with the base
        // SocketException.
        EXPECT_FALSE(socket.opened());
        EXPECT_THROW(socket.sendBlocking("x", 1), SocketException);
    }
}

TEST(SocketTest, SendOnAFullBufferTimesOutOrEndsByCancelAndClose)
{
    // The peer never reads: the buffers fill and the send waits for room.
    const std::string big(64 << 20, 'x');
    {
        Pair pair;
        pair.server->setTimeout(200ms);
        EXPECT_EQ(messageOf<BlockingOperationTimeoutException>(
                      [&] { pair.server->sendBlocking(big.data(), static_cast<int>(big.size())); }),
                  "Blocking socket operation timeout. | operation=" + kSend);
    }
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "cancel");
        Pair pair;
        pair.server->setTimeout(0ms);
        auto sending = std::async(std::launch::async, [&] {
            return messageOf<BlockingOperationCanceledException>(
                [&] { pair.server->sendBlocking(big.data(), static_cast<int>(big.size())); });
        });
        EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout);
        if (closing) {
            pair.server->close();
        } else {
            pair.server->cancel();
        }
        EXPECT_EQ(sending.get(), "Blocking socket operation canceled. | operation=" + kSend);
        // Cancel keeps the socket open and close does not; either way the next send throws.
        EXPECT_EQ(pair.server->opened(), !closing);
        EXPECT_THROW(pair.server->sendBlocking("x", 1), SocketException);
    }
}

TEST(SocketTest, CancelRacingWithIoNeverCorruptsTheSocket)
{
    // Cancels land at arbitrary points of the owner's calls (before, during, after); every call
    // ends with data, a time-out or a cancellation, never a crash or a hang.
    for (int round = 0; round < 50; ++round) {
        Pair pair;
        // A 20 ms time-out keeps the owner looping through time-outs until the cancel arrives.
        pair.server->setTimeout(20ms);
        std::atomic<bool> done{false};
        std::thread owner([&] {
            std::vector<unsigned char> received;
            for (;;) {
                try {
                    pair.server->receiveBlocking(received);
                } catch (const BlockingOperationCanceledException&) {
                    break;
                } catch (const BlockingOperationTimeoutException&) {
                }
            }
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 97 % 3000));
        pair.client.sendBlocking("x", 1);
        pair.server->cancel();
        // The cancel must end the owner's loop: a lost cancel leaves it receiving time-outs for ever.
        if (!Vorn::Test::waitFor([&] { return done.load(); }, std::chrono::seconds(10))) {
            ADD_FAILURE() << "the cancel was lost | round=" << round;
            // Closing the socket interrupts the owner's receive so join does not hang after the
            // failure is recorded.
            pair.server->close();
        }
        owner.join();
    }
}

TEST(SocketTest, TlsCanStartOnlyOnce)
{
    Pair pair;
    TlsOptions options;
    // Peer verification is off; a second startTls throws with "TLS already started", and
    // bytesAvailable throws once TLS has started.
    options.verifyPeer = false;
    auto context = std::make_shared<TlsContext>(options);
    pair.client.startTls(context);
    EXPECT_EQ(messageOf<SocketException>([&] { pair.client.startTls(context); }),
              "An error occurred while executing socket operation. | "
              "operation=Vorn::Net::Socket::ActiveSocket::startTls | error=TLS already started");
    EXPECT_THROW(pair.client.bytesAvailable(), SocketException);
}

TEST(SocketTest, ListenerOnFixedPortRebindsWhileOldConnectionsLinger)
{
    int port = 0;
    {
        Pair pair;
        port = pair.listener.port();
        // The server side shuts down first and the client's receive reads the end, so the old
        // connection lingers on the fixed port when the Pair is destroyed at the end of the scope.
        pair.server->shutdown(); // the server side closes first and keeps TIME_WAIT
        std::vector<unsigned char> received;
        pair.client.receiveBlocking(received);
    }
    PassiveSocket again;
    // Listening again on that port succeeds while the old connection lingers, but a second
    // listener on the same port must fail.
    EXPECT_NO_THROW(again.listen(port));
    EXPECT_EQ(again.port(), port);

    PassiveSocket taken;
    EXPECT_THROW(taken.listen(port), std::exception); // two listeners are never allowed
}

TEST(SocketTest, LoopbackListenerAcceptsEveryClientThroughShortWaits)
{
    // Listening on both loopback addresses, each accept waits on two acceptors: a wait that ends
    // at its deadline just after one accepted must not leave the other's late outcome to a later call.
    PassiveSocket listener;
    listener.listenLoopback(std::nullopt);
    // 400 clients alternate IPv4 and IPv6 while the accepts wait only 1 ms each; a time-out just
    // loops, and any accept lost between the two acceptors leaves the count short of 400 by the 30
    // s deadline.
    constexpr int kClients = 400;
    std::string clientFailure;
    std::thread clients([&] {
        for (int i = 0; i < kClients; ++i) {
            try {
                ActiveSocket client;
                client.connectBlocking(i % 2 == 0 ? "127.0.0.1" : "::1", listener.port(), 5000ms);
            } catch (const std::exception& e) {
                clientFailure = e.what();
                return; // the accepts below fail the test
            }
        }
    });
    int accepted = 0;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (accepted < kClients && failure.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            accepted += listener.acceptBlocking(1ms) != nullptr ? 1 : 0;
        } catch (const BlockingOperationTimeoutException&) {
            // no client this time: wait again
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    clients.join();
    EXPECT_EQ(clientFailure, "");
    EXPECT_EQ(failure, "");
    EXPECT_EQ(accepted, kClients);
}

TEST(SocketTest, LoopbackListenerWaitsOutEveryAcceptWithoutAClient)
{
    // Each accept on both loopback addresses ends with the other acceptor's outcome run: the next
    // accept must still wait its time-out, or a server's accept loop spins through them.
    PassiveSocket listener;
    listener.listenLoopback(std::nullopt);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const auto started = std::chrono::steady_clock::now();
        // Each 100 ms accept must really wait; 90 ms leaves slack for timer granularity, and an
        // accept that returned early would show the spin the comment above describes.
        EXPECT_EQ(messageOf<BlockingOperationTimeoutException>([&] { listener.acceptBlocking(100ms); }),
                  "Blocking socket operation timeout. | operation=" + kAccept);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
    }
    // And after a client was accepted.
    ActiveSocket client;
    client.connectBlocking("::1", listener.port(), 5000ms);
    EXPECT_NE(listener.acceptBlocking(5000ms), nullptr);
    // The same wait is required right after an accepted client, which exercises the state left by
    // a successful accept.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(listener.acceptBlocking(100ms), BlockingOperationTimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
}
