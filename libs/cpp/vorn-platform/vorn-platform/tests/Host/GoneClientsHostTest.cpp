// Clients that leave before their reply is made, at the real host's shipped settings: clients of the
// RPC and debug APIs ask the cache for a value whose reply is 90 MiB of escapes and reset their
// connection once the host has read the request, round after round. The replies of those gone are not
// made for nobody: the API keeps a few workers busy, not tens, a writer calling between the rounds is
// always served and never closed, and the stop ends in time with nothing left running.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace GoneClientsHost {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

/// The threads of the process.
long threadsOf(int pid)
{
    long count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

/// The host's end of a client's connection (its port `serverPort`, the client's `clientPort`) as the
/// kernel's table shows it: whether it holds nothing unread, and its socket's inode (0 until the host
/// has accepted it). Empty while the table has no such row.
struct HostEnd {
    bool readAll = false;
    unsigned long inode = 0;
};
std::optional<HostEnd> hostEndOf(int serverPort, int clientPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto portOf = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (portOf(local) == serverPort && portOf(remote) == clientPort) {
            return HostEnd{std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0, inode};
        }
    }
    return std::nullopt;
}

/// Whether the process still holds the socket of that inode open.
bool holdsSocket(int pid, unsigned long inode)
{
    const std::string name = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(it->path(), unreadable).string() == name) {
            return true;
        }
    }
    return false;
}

/// The processor time the process has used, user and system, in seconds.
double cpuSecondsOf(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class GoneClientsHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override { ASSERT_TRUE(boot({}, "httpEnabled=1\n").booted()); }

    /// 15 MiB of control bytes: each is written \u0001, a reply of 90 MiB.
    void storeBigValue()
    {
        Vorn::Test::LineClient setter(m_host->rpcPort);
        ASSERT_TRUE(setter.readLine().has_value());
        ASSERT_TRUE(
            setter.send(R"(MemCache setKey {"key":"big","value":")" + std::string(15 * kMiB, '\x01') + "\"}\n"));
        ASSERT_EQ(setter.readLine(60s).value_or("(none)"), R"({"result":0})");
    }
};

TEST_F(GoneClientsHostTest, RepliesOfClientsThatHaveGoneAreNotMadeTheWriterIsServedAndTheStopEndsInTime)
{
    storeBigValue();
    const int pid = m_host->process().pid();
    // What the host spends on one such reply made whole, for a client that reads it: the measure the
    // requests of those who leave are held to (a loaded machine makes both slower).
    const double beforeReads = cpuSecondsOf(pid);
    for (int n = 0; n < 3; ++n) {
        const std::string whole = m_host->call(R"(MemCache getKey {"key":"big"})");
        ASSERT_EQ(whole.size(), 90 * kMiB + 22) << whole.substr(0, 300);
    }
    const double perRead = (cpuSecondsOf(pid) - beforeReads) / 3;
    const int rpcPort = m_host->rpcPort;
    const int httpPort = m_host->debugHttpPort();
    ASSERT_GT(httpPort, 0);
    // Each leaver's connection: its client's port and the host's end of it once the host took it.
    struct Leaver {
        int fd = -1;
        int serverPort = 0;
        int clientPort = 0;
        unsigned long hostSocket = 0;
    };
    int asked = 0;
    // Three clients ask (the third through the debug API), each once the host has read its request
    // (its call made or about to be) resets its connection, as a client closing with the greeting or
    // the reply unread, or giving up, makes. Answers the host's ends of their connections.
    const auto askAndLeave = [&] {
        std::vector<Leaver> leavers(3);
        const std::string params = R"({"key":"big"})";
        for (std::size_t n = 0; n < leavers.size(); ++n) {
            const bool http = n == 2;
            const std::string request = http ? "POST /MemCache/getKey HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                               "application/json\r\nContent-Length: " +
                                                   std::to_string(params.size()) + "\r\n\r\n" + params
                                             : "MemCache getKey " + params + "\n";
            Leaver& leaver = leavers[n];
            leaver.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int window = 64 * 1024;
            ::setsockopt(leaver.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            leaver.serverPort = http ? httpPort : rpcPort;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(leaver.serverPort));
            ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
            EXPECT_EQ(::connect(leaver.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            EXPECT_EQ(::send(leaver.fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            sockaddr_in own{};
            socklen_t ownSize = sizeof own;
            ::getsockname(leaver.fd, reinterpret_cast<sockaddr*>(&own), &ownSize);
            leaver.clientPort = ntohs(own.sin_port);
            ++asked;
        }
        for (Leaver& leaver : leavers) {
            EXPECT_TRUE(Vorn::Test::waitFor([&] {
                const std::optional<HostEnd> end = hostEndOf(leaver.serverPort, leaver.clientPort);
                leaver.hostSocket = end && end->readAll ? end->inode : 0;
                return leaver.hostSocket != 0;
            })) << "the host never read a request";
        }
        for (Leaver& leaver : leavers) {
            const linger reset{1, 0};
            ::setsockopt(leaver.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(leaver.fd);
        }
        return leavers;
    };

    // Rounds of three clients that ask and leave, the host done with their connections before an
    // honest writer beside them calls: each left call ends before the next round, given up or made
    // whole, so what it cost is all counted and none is refused for the room others' replies hold.
    const long idle = threadsOf(pid);
    long most = idle;
    const double cpuBefore = cpuSecondsOf(pid);
    const auto attackBegan = std::chrono::steady_clock::now();
    constexpr int rounds = 30;
    std::optional<Vorn::Test::LineClient> writer;
    writer.emplace(rpcPort);
    ASSERT_TRUE(writer->readLine().has_value());
    for (int round = 0; round < rounds; ++round) {
        const std::vector<Leaver> left = askAndLeave();
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            most = std::max(most, threadsOf(pid));
            return std::none_of(left.begin(), left.end(),
                                [&](const Leaver& leaver) { return holdsSocket(pid, leaver.hostSocket); });
        })) << "round "
            << round << ": the host still holds a connection its client left";
        ASSERT_TRUE(writer->send(R"(MemCache setKey {"key":"w","value":")" + std::to_string(round) + "\"}\n"));
        ASSERT_EQ(writer->readLine(60s).value_or("(closed)"), R"({"result":0})") << "round " << round;
    }
    ASSERT_TRUE(writer->send("MemCache getKey {\"key\":\"w\"}\n"));
    EXPECT_EQ(writer->readLine(60s).value_or("(closed)"),
              R"({"result":0,"data":")" + std::to_string(rounds - 1) + "\"}");
    writer.reset();
    const double cpu = cpuSecondsOf(pid) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - attackBegan).count();
    std::cout << "[ measured ] the host used " << cpu << " s of processor in " << wall << " s, " << cpu / asked * 1000
              << " ms a request left, " << perRead * 1000 << " ms a whole reply read\n";
    std::cout << "[ measured ] host threads: " << idle << " idle, at most " << most << " while " << asked
              << " requests were left; " << rounds << " writes served\n";
    // The writer and the calls of those leaving, a moment each: never tens of workers.
    EXPECT_LT(most - idle, 24) << "the replies of clients that have gone kept the API's workers";
    // Their requests cost the host a moment each, not the making of 90 MiB replies for nobody (each
    // near what a whole reply takes).
    EXPECT_LT(3 * cpu / asked, perRead) << "the host made replies for clients that had gone; a whole one takes "
                                        << perRead << " s";

    // The stop comes while the calls of a last round's leavers are under way.
    askAndLeave();
    const Vorn::Test::ChildResult stopped = stopHost();
    const std::string log = stopped.out + stopped.err;
    EXPECT_EQ(log.find("did not stop in time"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("still busy at stop"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("still running at stop"), std::string::npos) << log.substr(0, 4000);
}

TEST_F(GoneClientsHostTest, AClientThatOnlyEndsItsSendingGetsEveryReplyWhole)
{
    // A client that sends its requests and ends its sending (as socat at the end of its input) has not
    // gone: both large replies are made and sent whole, the one received behind the other too.
    storeBigValue();
    Vorn::Test::LineClient client(m_host->rpcPort);
    ASSERT_TRUE(client.readLine().has_value());
    ASSERT_TRUE(client.send("MemCache getKey {\"key\":\"big\"}\nMemCache getKey {\"key\":\"big\"}\n"));
    client.shutdownSending();
    for (int n = 0; n < 2; ++n) {
        const std::optional<std::string> reply = client.readLine(120s);
        ASSERT_TRUE(reply.has_value()) << "reply " << n << " was cut";
        EXPECT_EQ(reply->size(), 90 * kMiB + 22) << reply->substr(0, 300);
    }
}

} // namespace GoneClientsHost
