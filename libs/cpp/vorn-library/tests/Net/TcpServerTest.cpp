#include "support/ManualClock.h"
#include "support/TaskEngineParts.h"
#include "support/TestPki.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/Net/Adapters.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/Socket/SocketException.h>
#include <Vorn/Net/TcpServer/Server.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/Task.h>

using namespace std::chrono_literals;
using namespace Vorn::Net::TcpServer;
using Vorn::Log::Level;
using Vorn::Net::Socket::ActiveSocket;
using Vorn::Test::messageOf;
using Vorn::Test::waitFor;

namespace {

struct Counters {
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<int> served{0};
};

// Echoes every receive; "warn" also records a warning in the connection log, and a line ending in
// "quit" ends the dialogue.
class EchoConnection : public Connection {
public:
    EchoConnection(std::unique_ptr<ActiveSocket> socket, std::shared_ptr<Vorn::Net::Socket::TlsContext> context,
                   const Options& options, Counters& counters)
        : Connection(std::move(socket), std::move(context), options), m_counters(counters)
    {
    }

private:
    void onExecuteProtocol() override
    {
        ++m_counters.served;
        const int now = ++m_counters.active;
        int seen = m_counters.maxActive;
        while (now > seen && !m_counters.maxActive.compare_exchange_weak(seen, now)) {
        }
        struct Leave {
            Counters& counters;
            ~Leave() { --counters.active; }
        } leave{m_counters};
        std::vector<unsigned char> buffer;
        for (;;) {
            buffer.clear();
            if (m_socket->receiveBlocking(buffer) == 0) {
                return;
            }
            if (std::string(buffer.begin(), buffer.end()).starts_with("warn")) {
                m_connectionLog->warning("client asked for a warning");
            }
            m_socket->sendBlocking(buffer.data(), static_cast<int>(buffer.size()));
            if (std::string(buffer.begin(), buffer.end()).ends_with("quit\n")) {
                return;
            }
        }
    }

    Counters& m_counters;
};

class EchoServer : public Server {
public:
    EchoServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
               const Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }
    Counters counters;

private:
    std::unique_ptr<Connection> onCreateConnection(std::unique_ptr<ActiveSocket> socket) override
    {
        return std::make_unique<EchoConnection>(std::move(socket), m_tlsContext, m_options, counters);
    }
};

// Echoes each receive, waiting on its client as a protocol does between requests. The first
// connection's worker wakes late: it is marked as waiting on its client, then holds off its receive
// until `wake` is set (or the connection is stopped), as a thread not yet scheduled would.
class LateWakingServer : public Server {
public:
    LateWakingServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                     const Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }
    std::atomic<bool> wake{false};
    std::atomic<int> running{0};
    std::atomic<int> ended{0};

private:
    class Echo : public Connection {
    public:
        Echo(std::unique_ptr<ActiveSocket> socket, const Options& options, LateWakingServer& server, bool late)
            : Connection(std::move(socket), nullptr, options), m_server(server), m_late(late)
        {
        }

    private:
        void onExecuteProtocol() override
        {
            ++m_server.running;
            bool late = m_late;
            std::vector<unsigned char> buffer;
            for (;;) {
                buffer.clear();
                const int count = whileAwaitingClient(false, [&] {
                    if (std::exchange(late, false)) {
                        waitFor([&] { return m_server.wake.load() || stopRequested(); }, 30s);
                    }
                    return m_socket->receiveBlocking(buffer);
                });
                if (count == 0) {
                    return;
                }
                m_socket->sendBlocking(buffer.data(), count);
            }
        }
        LateWakingServer& m_server;
        bool m_late;
    };

    std::unique_ptr<Connection> onCreateConnection(std::unique_ptr<ActiveSocket> socket) override
    {
        return std::make_unique<Echo>(std::move(socket), m_options, *this, m_created++ == 0);
    }
    int m_created = 0;
};

// Echoes each receive. Counting a waiting client's requests (a probe of its socket), the first
// look holds until `release`, as a socket call held up would; a run that starts while a probe
// looks at its connection is counted.
class SlowProbeServer : public Server {
public:
    SlowProbeServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                    const Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }
    std::atomic<bool> probing{false};
    std::atomic<bool> release{false};
    std::atomic<int> probesUnderWay{0};
    std::atomic<int> runsDuringProbe{0};
    std::atomic<int> running{0};
    std::atomic<int> ended{0};

private:
    class Echo : public Connection {
    public:
        Echo(std::unique_ptr<ActiveSocket> socket, const Options& options, SlowProbeServer& server)
            : Connection(std::move(socket), nullptr, options), m_server(server)
        {
        }

    private:
        void onExecuteProtocol() override
        {
            if (m_probed && m_server.probesUnderWay > 0) {
                ++m_server.runsDuringProbe;
            }
            ++m_server.running;
            std::vector<unsigned char> buffer;
            while (m_socket->receiveBlocking(buffer) > 0) {
                m_socket->sendBlocking(buffer.data(), static_cast<int>(buffer.size()));
                buffer.clear();
            }
            ++m_server.ended;
        }
        int requestsIn(std::string_view sent) const override
        {
            m_probed = true;
            ++m_server.probesUnderWay;
            if (!m_server.probing.exchange(true)) {
                waitFor([&] { return m_server.release.load(); }, 60s);
            }
            --m_server.probesUnderWay;
            return sent.empty() ? 0 : 1;
        }
        SlowProbeServer& m_server;
        mutable std::atomic<bool> m_probed{false};
    };

    std::unique_ptr<Connection> onCreateConnection(std::unique_ptr<ActiveSocket> socket) override
    {
        return std::make_unique<Echo>(std::move(socket), m_options, *this);
    }
};

// Greets each client and echoes its requests, waiting on it between them. Its protocol's own code
// fails where the server calls it while a look holds connections leased: the answer to a client
// still waiting for a worker at the stop (`failStopAnswer`), or the first cancel of a connection,
// which is the cancel of one taken to make room for a waiting client (`failFirstCancel`).
class FailingProtocolServer : public Server {
public:
    FailingProtocolServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                          const Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }
    std::atomic<bool> failStopAnswer{false};
    std::atomic<bool> failFirstCancel{false};
    std::atomic<int> stopAnswersFailed{0};
    std::atomic<int> cancelsFailed{0};
    std::atomic<int> ended{0}; // connections the server has let go of

private:
    class Echo : public Connection {
    public:
        Echo(std::unique_ptr<ActiveSocket> socket, const Options& options, FailingProtocolServer& server)
            : Connection(std::move(socket), nullptr, options), m_server(server)
        {
        }
        ~Echo() override { ++m_server.ended; }

        void stopAsync() override
        {
            if (m_server.failFirstCancel.exchange(false)) {
                ++m_server.cancelsFailed;
                throw std::runtime_error("the protocol failed to cancel");
            }
            Connection::stopAsync();
        }

    private:
        void onExecuteProtocol() override
        {
            std::vector<unsigned char> buffer;
            for (;;) {
                buffer.clear();
                const int count = whileAwaitingClient(false, [&] { return m_socket->receiveBlocking(buffer); });
                if (count == 0) {
                    return;
                }
                m_socket->sendBlocking(buffer.data(), count);
            }
        }
        std::string greeting() const override { return "hello\n"; }
        std::string stopAnswer() const override
        {
            if (m_server.failStopAnswer) {
                ++m_server.stopAnswersFailed;
                throw std::runtime_error("the protocol failed to answer");
            }
            return {};
        }
        FailingProtocolServer& m_server;
    };

    std::unique_ptr<Connection> onCreateConnection(std::unique_ptr<ActiveSocket> socket) override
    {
        return std::make_unique<Echo>(std::move(socket), m_options, *this);
    }
};

std::unique_ptr<ActiveSocket> connectTo(int port, const std::string& host = "127.0.0.1")
{
    auto client = std::make_unique<ActiveSocket>();
    client->setTimeout(10s);
    client->connectBlocking(host, port);
    return client;
}

struct TcpServerTest : ::testing::Test, Vorn::Test::TaskEngineParts<> {
    std::vector<std::shared_ptr<EchoServer>> servers;

    void SetUp() override
    {
        engine->start();
        engine->addQueue("services", 10);
        engine->addQueue("connections", 2);
    }
    void TearDown() override
    {
        for (const auto& server : servers) {
            server->stop();
        }
        engine->stop();
        pool->stop();
    }

    /// The shipped settings, on the fixture's queues.
    static Options optionsNamed(const std::string& name)
    {
        Options options;
        options.name = name;
        options.acceptQueue = "services";
        options.connectionQueue = "connections";
        return options;
    }

    std::shared_ptr<EchoServer> makeServer(const std::function<void(Options&)>& adjust = {})
    {
        Options options = optionsNamed("Echo");
        options.timeout = 10s;
        if (adjust) {
            adjust(options);
        }
        servers.push_back(std::make_shared<EchoServer>(log, engine, options));
        return servers.back();
    }

    /// A server that lets two connections wait for a worker, its two workers held by `clients`
    /// (null when they were not served).
    std::shared_ptr<EchoServer> serverWithEveryWorkerHeld(std::vector<std::unique_ptr<ActiveSocket>>& clients)
    {
        auto server = makeServer([](Options& o) { o.maxWaitingConnections = 2; });
        server->start();
        for (int i = 0; i < 2; ++i) {
            clients.push_back(connectTo(server->port()));
        }
        return waitFor([&] { return server->counters.active == 2; }) ? server : nullptr;
    }

    /// Waits for the record of one waiting connection closed beyond the limit of two.
    bool loggedOneWaitingClosed()
    {
        return waitFor([&] {
            const auto all = messages();
            return std::find(all.begin(), all.end(),
                             "TCP connections waiting for a worker were closed | count=1 | limit=2") != all.end();
        });
    }

    /// Runs of the echo server's connections waiting for a worker (of `queue` only, where given), as
    /// the engine lists them.
    int waitingConnectionRuns(const std::string& queue = {})
    {
        const std::string tasks = engine->tasksJson();
        const std::string name = R"("name":"Echo connection")";
        const std::string onQueue = R"(,"queue":")" + queue + "\"";
        int count = 0;
        for (auto at = tasks.find(name); at != std::string::npos; at = tasks.find(name, at + 1)) {
            const auto state = tasks.find("\"state\":", at);
            count += state != std::string::npos && tasks.compare(state + 8, 2, "1,") == 0 &&
                             (queue.empty() || tasks.compare(at + name.size(), onQueue.size(), onQueue) == 0)
                         ? 1
                         : 0;
        }
        return count;
    }

    std::vector<std::string> messages()
    {
        std::vector<std::string> result;
        for (const auto& record : log->records()) {
            result.push_back(record.message);
        }
        return result;
    }
};

std::string roundTrip(ActiveSocket& client, const std::string& text)
{
    client.sendBlocking(text.data(), static_cast<int>(text.size()));
    std::vector<unsigned char> reply;
    while (reply.size() < text.size() && client.receiveBlocking(reply) > 0) {
    }
    return std::string(reply.begin(), reply.end());
}

} // namespace

TEST_F(TcpServerTest, RunsEachConnectionAsATaskOnItsQueue)
{
    auto server = makeServer();
    server->start();
    const int port = server->port();
    EXPECT_GT(port, 0);
    auto first = connectTo(port);
    auto second = connectTo(port, "::1");
    EXPECT_EQ(roundTrip(*first, "one"), "one");
    EXPECT_EQ(roundTrip(*second, "two"), "two");
    const std::string tasks = engine->tasksJson();
    EXPECT_NE(tasks.find("\"Echo connection\""), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("\"Echo\""), std::string::npos) << tasks;
    EXPECT_NE(engine->queue("connections", true), nullptr);
    const auto listening = messages();
    EXPECT_NE(std::find(listening.begin(), listening.end(),
                        "TCP server is listening | port=" + std::to_string(port) + " | security=Off"),
              listening.end());
}

TEST_F(TcpServerTest, ConnectionsBeyondTheWorkerLimitWaitWithTheirSocketsOpen)
{
    auto server = makeServer();
    server->start();
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(server->port()));
    }
    ASSERT_TRUE(waitFor([&] { return server->counters.active == 2; }));
    // The third waits as a queued task: its bytes are accepted but not answered yet.
    clients[2]->sendBlocking("late", 4);
    ASSERT_TRUE(waitFor([&] { return waitingConnectionRuns() == 1; })) << engine->tasksJson();
    EXPECT_EQ(server->counters.served, 2);
    clients[0]->shutdown(); // frees a worker
    std::vector<unsigned char> reply;
    while (reply.size() < 4 && clients[2]->receiveBlocking(reply) > 0) {
    }
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "late");
    EXPECT_EQ(server->counters.maxActive, 2);
}

// Takes the peers of ::1 for its own workers.
class ReservingEchoServer : public EchoServer {
public:
    using EchoServer::EchoServer;

private:
    bool isReservedPeer(ActiveSocket& socket) override { return socket.remoteIp().toString() == "::1"; }
};

TEST_F(TcpServerTest, ReservedPeersAreServedOnTheirOwnQueueUpToTheirBound)
{
    engine->addQueue("reserved", 1);
    // The shipped socket timeout too: the holders never time out while the test runs, so a reserved
    // peer left to wait for their workers is never served.
    for (const std::chrono::milliseconds timeout : {std::chrono::milliseconds(10s), Options{}.timeout}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout.count()) + " ms");
        Options options = optionsNamed("Echo");
        options.timeout = timeout;
        options.reservedConnectionQueue = "reserved";
        options.maxReservedConnections = 1;
        auto server = std::make_shared<ReservingEchoServer>(log, engine, options);
        servers.push_back(server);
        server->start();
        // Outside clients hold both workers, and one more waits for a worker.
        std::vector<std::unique_ptr<ActiveSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(connectTo(server->port()));
        }
        ASSERT_TRUE(waitFor([&] { return server->counters.active == 2; }));
        // The reserved peer is served at once, beside them.
        auto own = connectTo(server->port(), "::1");
        EXPECT_EQ(roundTrip(*own, "own"), "own");
        EXPECT_EQ(server->counters.active, 3);
        // One past the bound waits as an outside client does: queued behind the third for a worker of
        // the connection queue, its request unanswered.
        auto beyond = connectTo(server->port(), "::1");
        beyond->sendBlocking("late", 4);
        ASSERT_TRUE(waitFor([&] { return waitingConnectionRuns() == 2; })) << engine->tasksJson();
        EXPECT_EQ(waitingConnectionRuns("connections"), 2);
        EXPECT_EQ(server->counters.served, 3);
        // Served once outside clients free their workers.
        clients[0]->shutdown();
        clients[1]->shutdown();
        std::vector<unsigned char> reply;
        while (reply.size() < 4 && beyond->receiveBlocking(reply) > 0) {
        }
        EXPECT_EQ(std::string(reply.begin(), reply.end()), "late");
        EXPECT_EQ(server->counters.maxActive, 3);
        server->stop();
    }
}

TEST_F(TcpServerTest, AReservedQueueThatDoesNotExistIsRefused)
{
    Options options = optionsNamed("Echo");
    options.reservedConnectionQueue = "missing";
    EXPECT_THROW(EchoServer(log, engine, options), Vorn::GenericException);
}

TEST_F(TcpServerTest, StopsInOrderWithConnectionsOpen)
{
    auto server = makeServer([](Options& o) { o.timeout = 0ms; });
    engine->addQueue("wide", 5);
    auto wide = makeServer([](Options& o) {
        o.connectionQueue = "wide";
        o.name = "Wide";
    });
    wide->start();
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(wide->port()));
        EXPECT_EQ(roundTrip(*clients.back(), i == 1 ? "warn" : "x"), i == 1 ? "warn" : "x");
    }
    ASSERT_TRUE(waitFor([&] { return wide->counters.active == 3; }));
    log->getAndClear();
    wide->stop(); // each connection is blocked in a receive without time-out
    EXPECT_TRUE(wide->stopped());
    EXPECT_EQ(wide->counters.active, 0);
    EXPECT_EQ(messageOf([&] { wide->port(); }), "TCP server is not running.");

    const auto records = log->records();
    std::vector<std::string> order;
    int connectionLogs = 0;
    for (const auto& record : records) {
        if (record.message == "TCP connection log (Wide)") {
            ++connectionLogs;
            EXPECT_EQ(record.level, record.data.find("client asked for a warning") != std::string::npos ? Level::Warning
                                                                                                        : Level::Debug);
            EXPECT_NE(record.data.find("TCP connection closed"), std::string::npos);
        } else if (record.message.starts_with("TCP server")) {
            order.push_back(record.message);
        }
    }
    EXPECT_EQ(connectionLogs, 3);
    EXPECT_EQ(order, (std::vector<std::string>{"TCP server has no connections", "TCP server is stopped"}));
    EXPECT_NE(log->records().back().message.find("Wide"), 0u);

    // stop() on a server that never started returns at once.
    server->stop();
    EXPECT_TRUE(server->stopped());
}

TEST_F(TcpServerTest, ReportsStartFailures)
{
    EXPECT_EQ(messageOf([&] { makeServer([](Options& o) { o.connectionQueue = "missing"; }); }),
              "TCP server can not be started. | error=task queue \"missing\" does not exists. | server=Echo");
    EXPECT_EQ(messageOf([&] {
                  makeServer([](Options& o) {
                      o.acceptQueue = "noAccept";
                      o.connectionQueue = "missing";
                  });
              }),
              "TCP server can not be started. | error=task queue \"noAccept\" does not exists. | server=Echo");

    auto first = makeServer();
    first->start();
    EXPECT_EQ(messageOf([&] { first->start(); }), "TCP server is already running");
    const int port = first->port();
    auto second = makeServer([port](Options& o) { o.port = port; });
    const std::string failure = messageOf([&] { second->start(); });
    // The cause as an operator reads it, without the library's source location.
    EXPECT_EQ(failure,
              "TCP server cannot listen | port=" + std::to_string(port) + " | error=bind: Address already in use");
    EXPECT_TRUE(second->stopped());
    second->stop(); // returns at once after a failed start

    auto badTls = makeServer([](Options& o) {
        o.security = SecurityLevel::SslTls;
        o.tls.certFile = "/nonexistent.pem";
    });
    EXPECT_EQ(messageOf([&] { badTls->start(); }),
              "TCP server cannot listen | port=0 | error=Cannot load PEM certificate into context");
    EXPECT_EQ(messageOf([] { toString(static_cast<SecurityLevel>(3)); }),
              "Can not convert security level value to string: unkown enum value.");
}

TEST_F(TcpServerTest, RestartedServerServesAgainOnItsPort)
{
    auto server = makeServer();
    server->start();
    const int port = server->port();
    {
        auto client = connectTo(port);
        EXPECT_EQ(roundTrip(*client, "a"), "a");
    }
    server->stop();
    auto fixed = makeServer([port](Options& o) { o.port = port; });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fixed->start(); // the closed connections may still linger in TIME_WAIT
        EXPECT_EQ(fixed->port(), port);
        auto client = connectTo(port);
        EXPECT_EQ(roundTrip(*client, "again"), "again");
        EXPECT_FALSE(fixed->stopped());
        fixed->stop();
    }
}

TEST_F(TcpServerTest, LocalhostOnlyRefusesOtherPeersBeforeAnyByte)
{
    auto server = makeServer([](Options& o) { o.localhostOnly = true; });
    server->start();
    // 127.0.0.2 is loopback too.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "hi", 2, 0), 2);
    char reply[2] = {};
    EXPECT_EQ(::recv(fd, reply, 2, MSG_WAITALL), 2);
    ::close(fd);

    // ::1 is served as well.
    auto v6 = connectTo(server->port(), "::1");
    EXPECT_EQ(roundTrip(*v6, "six"), "six");

    // The listener is bound to the loopback addresses alone, not to every interface.
    std::set<std::string> listening;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", server->port());
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(Vorn::Test::readFile(table));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(portHex)) {
                listening.insert(local.substr(0, local.size() - 5));
            }
        }
    }
    EXPECT_EQ(listening, (std::set<std::string>{"0100007F", "00000000000000000000000001000000"}));

    // A peer on a non-loopback address of this machine cannot even connect.
    std::string external;
    for (const auto& adapter : Vorn::Net::Adapters::instance()->adapters()) {
        if (!adapter.ipAddresses.empty()) {
            external = adapter.ipAddresses.front().address.toString();
        }
    }
    if (!external.empty()) {
        EXPECT_THROW(connectTo(server->port(), external), Vorn::Net::Socket::SocketException) << external;
    }
}

TEST_F(TcpServerTest, LocalUserOnlyRefusesAnotherUserThatSendsAndLeaves)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a second local user needs root to switch to";
    }
    // The refusals' records are bounded on the server's clock, the rest counted into the next
    // record written: on a clock moved by hand that count is written once a second has passed there.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    auto server = makeServer([&](Options& o) {
        o.localUserOnly = true;
        o.time = clock;
    });
    server->start();
    const int port = server->port();
    // Another user's socket closed before the server looks names no user (the kernel reports uid 0
    // for it); it must not pass for root.
    const auto sendAndLeaveAsAnotherUser = [port](int attempts) {
        return Vorn::Test::runUnprivileged([port, attempts] {
            int sent = 0;
            for (int i = 0; i < attempts; ++i) {
                sent += Vorn::Test::sendAndLeave(port, "request\n") ? 1 : 0;
            }
            return std::to_string(sent);
        });
    };
    constexpr int kAttempts = 200;
    EXPECT_EQ(sendAndLeaveAsAnotherUser(kAttempts), std::to_string(kAttempts));
    // The server's own user is served; the accept takes peers in order, so every attempt before
    // was looked at by then.
    auto own = connectTo(port);
    EXPECT_EQ(roundTrip(*own, "mine"), "mine");
    EXPECT_EQ(server->counters.served, 1);

    // Once a second has passed on the server's clock, the next refusal is written with the count
    // of those left out.
    clock->advance(1s);
    EXPECT_EQ(sendAndLeaveAsAnotherUser(1), "1");
    const auto accountedFor = [&] {
        int count = 0;
        for (const auto& message : messages()) {
            if (message.starts_with("TCP connection is not allowed from this local user")) {
                const auto suppressed = message.find(" | suppressed=");
                count += suppressed == std::string::npos ? 1 : 1 + std::stoi(message.substr(suppressed + 14));
            }
        }
        return count;
    };
    EXPECT_TRUE(waitFor([&] { return accountedFor() == kAttempts + 1; })) << accountedFor();
    EXPECT_EQ(server->counters.served, 1);
}

TEST_F(TcpServerTest, ServerSurvivesRunningOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need free descriptors and fail spuriously without them";
#endif
    auto server = makeServer();
    server->start();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0); // made before the shortage
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hoard;
    for (int fd; (fd = ::dup(0)) >= 0;) {
        hoard.push_back(fd);
    }
    // The kernel completes the handshake; the server cannot accept the connection for now.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const bool warned = waitFor([&] {
        for (const auto& record : log->records()) {
            if (record.message.starts_with("TCP server could not accept a client and will try again.")) {
                return true;
            }
        }
        return false;
    });
    for (const int fd : hoard) {
        ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(warned);
    ASSERT_EQ(::send(client, "still here", 10, 0), 10);
    char reply[10] = {};
    EXPECT_EQ(::recv(client, reply, sizeof reply, MSG_WAITALL), 10);
    EXPECT_EQ(std::string(reply, 10), "still here");
    EXPECT_FALSE(server->stopped());
    ::close(client);
}

TEST_F(TcpServerTest, SecurityLevelDecidesWhereTlsStarts)
{
    const Vorn::Test::TestPki& pki = Vorn::Test::TestPki::instance();
    auto tls = makeServer([&](Options& o) {
        o.security = SecurityLevel::SslTls;
        o.tls.certFile = pki.path("localhost-chain.pem");
        o.tls.privateKeyFile = pki.path("localhost.key");
        o.tls.verifyPeer = false;
    });
    tls->start();
    const Vorn::Test::ChildResult client = Vorn::Test::runChild(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls->port()), "-CAfile",
         pki.path("root.pem"), "-verify_return_error", "-verify_hostname", "localhost", "-quiet"},
        {}, "hello quit\n", 20s);
    EXPECT_EQ(client.exitCode, 0) << client.err;
    EXPECT_EQ(client.out, "hello quit\n");

    // StartTLS leaves the upgrade to the protocol: the connection starts plain.
    auto startTls = makeServer([&](Options& o) {
        o.security = SecurityLevel::StartTls;
        o.tls.verifyPeer = false;
    });
    startTls->start();
    auto plain = connectTo(startTls->port());
    EXPECT_EQ(roundTrip(*plain, "plain"), "plain");
}

TEST_F(TcpServerTest, StartAndStopReturnWhenTheAcceptTaskIsCancelledBeforeItRuns)
{
    // The accept queue's only worker is held: the accept task waits, then its queue is cleared.
    engine->addQueue("held", 1);
    engine->addTask(std::make_shared<Vorn::Tasks::Task>(
                        "holder",
                        [](Vorn::Tasks::RunContext& context) {
                            while (!context.canceled()) {
                                std::this_thread::sleep_for(1ms);
                            }
                            return true;
                        },
                        nullptr),
                    "held");
    auto server = makeServer([](Options& o) { o.acceptQueue = "held"; });
    auto starting = std::async(std::launch::async, [&] { return messageOf([&] { server->start(); }); });
    ASSERT_TRUE(waitFor([&] { return engine->getTaskRunInfo(2).state == Vorn::Tasks::TaskRun::Waiting; }));
    engine->queue("held", true)->clear();
    ASSERT_EQ(starting.wait_for(30s), std::future_status::ready) << "start waits for ever";
    EXPECT_EQ(starting.get(), "TCP server cannot listen | port=0 | error=the accept task was cancelled before it ran");
    EXPECT_TRUE(server->stopped());
    server->stop(); // returns at once
}

TEST_F(TcpServerTest, OldestConnectionsWaitingForAWorkerAreClosedBeyondTheLimit)
{
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    auto server = serverWithEveryWorkerHeld(clients);
    ASSERT_TRUE(server);
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(server->port())); // three wait, one too many
    }
    std::vector<unsigned char> reply;
    EXPECT_EQ(clients[2]->receiveBlocking(reply), 0) << "the oldest waiting connection is closed";
    EXPECT_TRUE(loggedOneWaitingClosed());
    clients[0]->shutdown();
    clients[1]->shutdown();
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(roundTrip(*clients[i], "still here"), "still here") << i;
    }
}

TEST_F(TcpServerTest, BeyondTheWaitingLimitSilentClientsGoBeforeAnOlderOneThatSentItsRequest)
{
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    auto server = serverWithEveryWorkerHeld(clients);
    ASSERT_TRUE(server);
    // The oldest waiting one has sent its request; the newer ones say nothing. One too many wait:
    // the oldest silent one goes, not the one that made progress.
    clients.push_back(connectTo(server->port()));
    clients.back()->sendBlocking("asked", 5);
    for (int i = 0; i < 2; ++i) {
        clients.push_back(connectTo(server->port()));
    }
    std::vector<unsigned char> reply;
    EXPECT_EQ(clients[3]->receiveBlocking(reply), 0) << "the oldest silent waiting connection is closed";
    clients[0]->shutdown();
    clients[1]->shutdown();
    while (reply.size() < 5 && clients[2]->receiveBlocking(reply) > 0) {
    }
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "asked");
    EXPECT_EQ(roundTrip(*clients[4], "still here"), "still here");
}

TEST_F(TcpServerTest, BeyondTheWaitingLimitAClientThatHungUpGoesBeforeOnesThatStillWait)
{
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    auto server = serverWithEveryWorkerHeld(clients);
    ASSERT_TRUE(server);
    // Each waiting one sent its request; the middle one then closed, as a client that gives up and
    // connects again does. One too many wait: the one that hung up goes, not the oldest.
    for (const char* text : {"first", "gone", "third"}) {
        clients.push_back(connectTo(server->port()));
        clients.back()->sendBlocking(text, 5);
        if (std::string(text) == "gone") {
            clients.back()->close();
        }
    }
    EXPECT_TRUE(loggedOneWaitingClosed());
    clients[0]->shutdown();
    clients[1]->shutdown();
    for (const std::size_t i : {2u, 4u}) {
        std::vector<unsigned char> reply;
        while (reply.size() < 5 && clients[i]->receiveBlocking(reply) > 0) {
        }
        EXPECT_EQ(std::string(reply.begin(), reply.end()), i == 2 ? "first" : "third") << i;
    }
}

TEST_F(TcpServerTest, AFloodOfConnectionsWritesAFewConnectionLogsASecond)
{
    // Each client makes its connection log a warning: the first are written whole, the rest
    // counted, and one after the flood says how many were left out.
    auto server = makeServer();
    server->start();
    const auto logs = [&] {
        std::vector<std::string> found;
        for (const auto& record : log->records()) {
            if (record.message.starts_with("TCP connection log")) {
                EXPECT_NE(record.data.find("client asked for a warning"), std::string::npos);
                found.push_back(record.message);
            }
        }
        return found;
    };
    const auto warnAndLeave = [&] {
        auto client = connectTo(server->port());
        EXPECT_EQ(roundTrip(*client, "warn quit\n"), "warn quit\n");
    };
    const auto started = std::chrono::steady_clock::now();
    constexpr int flood = 100;
    for (int i = 0; i < flood; ++i) {
        warnAndLeave();
    }
    ASSERT_TRUE(waitFor([&] { return server->counters.active == 0 && server->counters.served == flood; }));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(logs().size(), 10u);
    EXPECT_LE(logs().size(), static_cast<size_t>(10 * (seconds.count() + 2)));
    EXPECT_TRUE(waitFor(
        [&] {
            warnAndLeave();
            const auto found = logs();
            return std::any_of(found.begin(), found.end(), [](const std::string& message) {
                return message.find("| suppressed=") != std::string::npos;
            });
        },
        30s, 100ms));
}

TEST_F(TcpServerTest, PeerFailuresAreLoggedAtNoticeAndRateLimited)
{
    auto server = makeServer();
    server->start();
    // A peer that resets its connection makes the connection's receive fail.
    auto reset = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server->port()));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::send(fd, "y", 1, 0), 1);
        char echoed = 0;
        EXPECT_EQ(::recv(fd, &echoed, 1, 0), 1);
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    };
    auto failures = [&] {
        int count = 0;
        for (const auto& record : log->records()) {
            if (record.message.starts_with("TCP connection failed")) {
                EXPECT_EQ(record.level, Level::Notice) << record.message;
                ++count;
            }
        }
        return count;
    };
    for (int i = 0; i < 30; ++i) {
        reset();
    }
    ASSERT_TRUE(waitFor([&] { return failures() > 0; }));
    // Beyond a few lines a second the rest are counted, and a later line reports them.
    EXPECT_TRUE(waitFor(
        [&] {
            reset();
            for (const auto& record : log->records()) {
                if (record.message.find("| suppressed=") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        30s, 100ms));
    EXPECT_LT(failures(), 30);
    for (const auto& record : log->records()) {
        EXPECT_NE(record.level, Level::Error) << record.message;
    }
}

TEST_F(TcpServerTest, AConnectionWhoseClientSentItsRequestIsNotTakenForAWaitingOne)
{
    // Default settings, two workers: the older connection's client has sent its request, which its
    // worker has not read yet; the newer one's client says nothing. A third client waits its grace:
    // room is made of the silent one, and the request already sent is answered.
    Options options = optionsNamed("Late");
    auto server = std::make_shared<LateWakingServer>(log, engine, options);
    server->start();
    struct StopOnExit {
        LateWakingServer& server;
        ~StopOnExit()
        {
            server.wake = true;
            server.stop();
        }
    } stopOnExit{*server};
    auto sent = connectTo(server->port());
    ASSERT_TRUE(waitFor([&] { return server->running == 1; }));
    auto silent = connectTo(server->port());
    ASSERT_TRUE(waitFor([&] { return server->running == 2; }));
    sent->sendBlocking("asked", 5);
    auto waiting = connectTo(server->port());
    EXPECT_EQ(roundTrip(*waiting, "served"), "served");
    server->wake = true;
    // What each client gets before its connection ends (or its time-out): a close or reset ends it.
    const auto received = [](ActiveSocket& client) {
        client.setTimeout(5s);
        std::vector<unsigned char> got;
        try {
            while (got.size() < 5 && client.receiveBlocking(got) > 0) {
            }
            return std::string(got.begin(), got.end());
        } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
            return std::string("still open");
        } catch (const std::exception&) {
            return std::string(got.begin(), got.end());
        }
    };
    EXPECT_EQ(received(*sent), "asked");
    EXPECT_EQ(received(*silent), "") << "the silent client makes room";
}

TEST_F(TcpServerTest, WaitingClientsGetAWorkerOnTheServersClock)
{
    // The rules run on the server's clock, and so do its connections' progress stamps: with an
    // hour's grace on a clock moved by hand, an idle holder makes room for a waiting client as soon
    // as the hour has passed there, not in an hour.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Options options = optionsNamed("Clock");
    options.closeIdleAfterWaiting = 1h;
    options.time = clock;
    auto server = std::make_shared<LateWakingServer>(log, engine, options);
    server->wake = true;
    server->start();
    struct StopOnExit {
        LateWakingServer& server;
        ~StopOnExit() { server.stop(); }
    } stopOnExit{*server};
    auto first = connectTo(server->port());
    EXPECT_EQ(roundTrip(*first, "one"), "one");
    auto second = connectTo(server->port());
    EXPECT_EQ(roundTrip(*second, "two"), "two");
    auto waiting = connectTo(server->port());
    ASSERT_TRUE(clock->advanceUntil([&] { return server->running == 3; }));
    EXPECT_EQ(roundTrip(*waiting, "three"), "three");
}

TEST_F(TcpServerTest, AClientWaitingLongForAWorkerIsWarnedOfOnceInAWhile)
{
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    // The shipped socket timeout: the holders' receives, timed in real time, outlast the test, however
    // slowly it runs, and keep the third waiting.
    auto server = makeServer([&](Options& o) {
        o.time = clock;
        o.timeout = Options{}.timeout;
    });
    server->start();
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectTo(server->port()));
    }
    ASSERT_TRUE(waitFor([&] { return server->counters.active == 2; }));
    const auto warnings = [&] {
        std::vector<std::string> found;
        for (const std::string& message : messages()) {
            if (message.starts_with("TCP connections wait long for a worker")) {
                found.push_back(message);
            }
        }
        return found;
    };
    // The holders keep their workers (this protocol reports no wait on its client): the third waits on.
    ASSERT_TRUE(clock->advanceUntil([&] { return !warnings().empty(); }, 60s));
    const std::string first = warnings().front();
    EXPECT_NE(first.find("| server=Echo | waiting=1 | waitedMs="), std::string::npos) << first;
    EXPECT_GE(std::stoll(first.substr(first.find("waitedMs=") + 9)), 10'000) << first;
    // Once in a while, not at every look.
    const auto since = clock->steadyTime();
    ASSERT_TRUE(clock->advanceUntil([&] { return clock->steadyTime() - since >= 20s; }, 60s));
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(TcpServerTest, AProbeOfAWaitingClientHoldsNeitherTheServerNorItsConnectionsEnds)
{
    // Beyond the waiting limit the accept loop probes what the oldest waiting client sent. A
    // socket call held up there held the server's lock with it: every accept, every connection's
    // start and end, and the server's own calls waited for it.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Options options = optionsNamed("SlowProbe");
    options.maxWaitingConnections = 1;
    options.time = clock;
    auto server = std::make_shared<SlowProbeServer>(log, engine, options);
    server->start();
    struct StopOnExit {
        SlowProbeServer& server;
        ~StopOnExit()
        {
            server.release = true;
            server.stop();
        }
    } stopOnExit{*server};
    std::vector<std::unique_ptr<ActiveSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(server->port()));
    }
    ASSERT_TRUE(waitFor([&] { return server->running == 2; }));
    // One too many wait: once their round trip is over, the oldest's request is counted.
    auto waiting = connectTo(server->port());
    waiting->sendBlocking("x", 1);
    auto newest = connectTo(server->port());
    ASSERT_TRUE(clock->advanceUntil([&] { return server->probing.load(); }));

    auto port = std::async(std::launch::async, [&] { return server->port(); });
    EXPECT_EQ(port.wait_for(20s), std::future_status::ready) << "the server's lock is held through the probe";
    // A worker ends while the probe looks: it takes the waiting client only once the probe is done.
    held[0]->close();
    EXPECT_TRUE(waitFor([&] { return server->ended == 1; }));
    server->release = true;
    EXPECT_GT(port.get(), 0);
    std::vector<unsigned char> reply;
    EXPECT_EQ(waiting->receiveBlocking(reply), 1);
    EXPECT_EQ(server->runsDuringProbe, 0);
}

namespace {

/// Connects a client and reads its greeting: once it has it, the server has accepted the client and
/// listed it, before its accept loop can look at anything else.
std::unique_ptr<ActiveSocket> greetedClient(int port)
{
    auto client = connectTo(port);
    std::vector<unsigned char> greeting;
    while (greeting.size() < 6 && client->receiveBlocking(greeting) > 0) {
    }
    EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "hello\n");
    return client;
}

/// The fixture's two workers held by greeted clients that each had a request answered, and a third
/// client greeted that sent its request and waits for a worker.
std::vector<std::unique_ptr<ActiveSocket>> twoHeldAndOneWaiting(FailingProtocolServer& server)
{
    std::vector<std::unique_ptr<ActiveSocket>> clients;
    for (const std::string text : {"one", "two"}) {
        clients.push_back(greetedClient(server.port()));
        EXPECT_EQ(roundTrip(*clients.back(), text), text);
    }
    clients.push_back(greetedClient(server.port()));
    clients.back()->sendBlocking("three", 5);
    return clients;
}

/// Stops the server, and says whether it stopped before a deadline that only ends a hung test (a
/// stop takes milliseconds here; one held by a lease never dropped waits for ever). The stop runs on
/// a thread of its own, left behind where it hangs, so the failure is reported.
bool stopsInTime(const std::shared_ptr<Server>& server)
{
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([server, stopped] {
        server->stop();
        stopped->set_value();
    }).detach();
    return done.wait_for(60s) == std::future_status::ready;
}

} // namespace

TEST_F(TcpServerTest, AProtocolThatFailsToAnswerAWaitingClientAtTheStopHoldsNeitherItsEndNorTheStop)
{
    // At the stop the server looks at the clients still waiting for a worker, each leased meanwhile
    // so no worker takes it: one that sent a request is answered at once where its protocol can.
    // A protocol that threw there left every lease of the look in place, and the stop's own steps
    // undone: the waiting connection's run waited for its lease for ever, and the stop with it.
    auto clock = std::make_shared<Vorn::Test::ManualClock>(); // stopped: no grace passes
    Options options = optionsNamed("Failing");
    options.time = clock;
    auto server = std::make_shared<FailingProtocolServer>(log, engine, options);
    server->failStopAnswer = true;
    server->start();
    auto clients = twoHeldAndOneWaiting(*server);
    ASSERT_TRUE(stopsInTime(server)) << "the stop waits on a lease its look left behind";
    EXPECT_EQ(server->stopAnswersFailed, 1);
    EXPECT_EQ(server->ended, 3);
    const auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "TCP connection waiting for a worker could not be answered at the stop | "
                        "error=the protocol failed to answer"),
              all.end());
    // Left to its run, which closes it: the waiting client is not kept open either.
    std::vector<unsigned char> reply;
    try {
        EXPECT_EQ(clients[2]->receiveBlocking(reply), 0);
    } catch (const Vorn::Net::Socket::BlockingOperationTimeoutException&) {
        ADD_FAILURE() << "the waiting client's connection is still open";
    } catch (const std::exception&) {
        // reset: closed as well
    }
}

TEST_F(TcpServerTest, AProtocolThatFailsToCancelAConnectionTakenForAWaitingOneHoldsNeitherItsEndNorTheStop)
{
    // Once a client has waited its grace (the shipped second, on a clock moved by hand), the accept
    // loop takes an idle connection to make room, each candidate leased while it is looked at. A
    // protocol whose cancel threw left the lease in place, and ended the accept loop without the
    // stop's steps: the taken connection's end waited for its lease for ever, and the stop waited
    // for a loop that was gone. Now the loop ends as on any error of its own: connections stopped,
    // server stopped.
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Options options = optionsNamed("Failing");
    options.time = clock;
    auto server = std::make_shared<FailingProtocolServer>(log, engine, options);
    server->failFirstCancel = true;
    server->start();
    auto clients = twoHeldAndOneWaiting(*server);
    ASSERT_TRUE(clock->advanceUntil([&] { return server->cancelsFailed == 1; }));
    ASSERT_TRUE(stopsInTime(server)) << "the stop waits on a lease its look left behind";
    EXPECT_EQ(server->ended, 3);
    const auto all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "TCP server encountered an error while accepting clients and it will initiate shutdown of all "
                        "other ongoing connections. | error=the protocol failed to cancel"),
              all.end());
}
