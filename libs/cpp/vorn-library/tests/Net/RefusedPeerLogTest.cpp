// The records a TCP server writes for peers it refuses: any local user can connect as often as it
// likes, so a flood of refused connections must not write a record each; and a peer whose owner the
// host could not read (out of descriptors) is not blamed for it.

#include <support/ServerFixture.h>
#include <support/TestSupport.h>
#include <Vorn/Net/Socket/ActiveSocket.h>
#include <Vorn/Net/TcpServer/Connection.h>
#include <Vorn/Net/TcpServer/Server.h>

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Vorn::Net::Socket::ActiveSocket;
namespace TcpServer = Vorn::Net::TcpServer;

class HelloConnection : public TcpServer::Connection {
public:
    HelloConnection(std::unique_ptr<ActiveSocket> socket, const TcpServer::Options& options)
        : Connection(std::move(socket), nullptr, options)
    {
    }

protected:
    void onExecuteProtocol() override { m_socket->sendBlocking("hello\n", 6); }
};

class HelloServer : public TcpServer::Server {
public:
    HelloServer(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                const TcpServer::Options& options)
        : Server(std::move(log), std::move(tasks), options)
    {
    }

protected:
    std::unique_ptr<TcpServer::Connection> onCreateConnection(std::unique_ptr<ActiveSocket> socket) override
    {
        return std::make_unique<HelloConnection>(std::move(socket), m_options);
    }
};

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class RefusedPeerLogTest : public Vorn::Test::ServerFixture<HelloServer> {
protected:
    /// Starts a server that takes only peers on this machine of this user; its port.
    int startLocalUserServer()
    {
        auto options = serverOptions("refusing");
        options.localhostOnly = true;
        options.localUserOnly = true;
        server = std::make_shared<HelloServer>(log, engine, options);
        server->start();
        return server->port();
    }
};

TEST_F(RefusedPeerLogTest, AFloodOfPeersWithoutALocalOwnerWritesAFewRecordsASecond)
{
    const int port = startLocalUserServer();

    // A peer that closed before the server looked has no owner: each is refused.
    constexpr int kPeers = 400;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kPeers; ++i) {
        const int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The accept takes peers in order: once a live one is served, all the closed ones were looked at.
    const int live = connectLoopback(port);
    ASSERT_GE(live, 0);
    char reply[6] = {};
    ASSERT_EQ(::recv(live, reply, sizeof reply, MSG_WAITALL), 6);
    ::close(live);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

    const auto records = log->records();
    const auto refusals = std::count_if(records.begin(), records.end(), [](const auto& record) {
        return record.message.find("not allowed from this local user") != std::string::npos;
    });
    EXPECT_GT(refusals, 0);
    // Ten a second, and one more for each second begun.
    EXPECT_LE(refusals, 11 * (seconds.count() + 2)) << "over " << seconds.count() << " s";
}

TEST_F(RefusedPeerLogTest, APeerWhoseOwnerCannotBeReadIsRefusedAsTheHostsTrouble)
{
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer checks an object's type by writing its memory through a pipe of its
    // own: with the process out of descriptors that check fails, and reports every object it looks at.
    GTEST_SKIP() << "the sanitizer's type check needs descriptors this test takes away";
#endif
    const int port = startLocalUserServer();

    // The process out of descriptors: the peer's socket and the one the server accepts still fit,
    // the one that would read the peer's owner does not. Another thread of the process (the server's,
    // the log's) may take or give back a descriptor between the count and the connection, and then
    // the owner is read after all: the round is made again, until the descriptors were as counted.
    // What the suite's earlier servers still close keeps spoiling rounds for a while on a busy
    // machine: a round costs well under a millisecond, so there are many.
    ssize_t got = -1;
    for (int round = 0; round < 20000 && got != 0; ++round) {
        int probes[3];
        for (int& probe : probes)
            probe = ::dup(0);
        for (const int probe : probes)
            ::close(probe);
        if (probes[0] + 1 != probes[1] || probes[1] + 1 != probes[2])
            continue;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(probes[2]);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const int peer = connectLoopback(port);
        const timeval patience{30, 0};
        char reply[6] = {};
        got = peer >= 0 && ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0
                  ? ::recv(peer, reply, sizeof reply, 0)
                  : -1;
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (peer >= 0)
            ::close(peer);
    }
    EXPECT_EQ(got, 0) << "refused without a word";

    const auto records = log->records();
    const auto record = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.message.find("The owner of a TCP connection could not be read") != std::string::npos;
    });
    ASSERT_NE(record, records.end());
    EXPECT_NE(record->message.find("Too many open files"), std::string::npos) << record->message;
    EXPECT_EQ(record->level, Vorn::Log::Level::Warning);
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const auto& r) {
        return r.message.find("not allowed from this local user") != std::string::npos;
    }));
}

} // namespace
