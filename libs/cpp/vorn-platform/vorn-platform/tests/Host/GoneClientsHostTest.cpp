// Clients that leave before their reply is made, at the real host's shipped settings: clients of the
// RPC and debug APIs ask the cache for a value whose reply is 90 MiB of escapes, give up a moment
// later, resetting their connection, and ask again on a new one. The replies of those gone are not made for nobody: the
// API keeps a few workers busy, not tens, a writer pausing between its calls is always served and never closed, and the
// stop ends in time with nothing left running.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

/// The processor time the process has used, user and system, in seconds.
/// Whether the host has read all a client sent it: the host's end of the connection (its port
/// `serverPort`, the client's `clientPort`) holds nothing unread in the kernel's table.
bool hostReadAll(int serverPort, int clientPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues;
        row >> slot >> local >> remote >> state >> queues;
        const auto portOf = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (portOf(local) == serverPort && portOf(remote) == clientPort) {
            return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
        }
    }
    return false;
}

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
    const long idle = threadsOf(pid);

    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    // Each asks, gives up a moment later (its request read, its reply being made) and resets its
    // connection, and asks again on a new one.
    const auto askAndLeave = [&](bool http) {
        const std::string params = R"({"key":"big"})";
        const std::string request =
            http ? "POST /MemCache/getKey HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(params.size()) + "\r\n\r\n" + params
                 : "MemCache getKey " + params + "\n";
        while (!done) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int window = 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(http ? httpPort : rpcPort));
            ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                ++asked;
            }
            // Reset once the host has read its request: its call made or about to be.
            sockaddr_in own{};
            socklen_t ownSize = sizeof own;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize);
            Vorn::Test::waitFor([&] { return hostReadAll(http ? httpPort : rpcPort, ntohs(own.sin_port)); });
            // A reset, as a client closing with the greeting or the reply unread, or giving up, makes.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            std::this_thread::sleep_for(1s);
        }
    };
    std::vector<std::thread> leaving;
    const double cpuBefore = cpuSecondsOf(pid);
    const auto attackBegan = std::chrono::steady_clock::now();
    for (int n = 0; n < 3; ++n) {
        leaving.emplace_back(askAndLeave, n == 2);
    }

    // An honest writer beside them, pausing between its calls.
    int written = 0;
    long most = idle;
    {
        Vorn::Test::LineClient writer(rpcPort);
        ASSERT_TRUE(writer.readLine().has_value());
        const auto until = std::chrono::steady_clock::now() + 40s;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(writer.send(R"(MemCache setKey {"key":"w","value":")" + std::to_string(written) + "\"}\n"));
            ASSERT_EQ(writer.readLine(60s).value_or("(closed)"), R"({"result":0})") << "call " << written;
            ++written;
            for (int n = 0; n < 16; ++n) {
                most = std::max(most, threadsOf(pid));
                std::this_thread::sleep_for(250ms);
            }
        }
    }
    const double cpu = cpuSecondsOf(pid) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - attackBegan).count();
    std::cout << "[ measured ] the host used " << cpu << " s of processor in " << wall << " s, " << cpu / asked * 1000
              << " ms a request left, " << perRead * 1000 << " ms a whole reply read\n";
    std::cout << "[ measured ] host threads: " << idle << " idle, at most " << most << " while " << asked
              << " requests were left; " << written << " writes served\n";
    // The writer and the calls of those leaving, a moment each: never tens of workers.
    EXPECT_LT(most - idle, 24) << "the replies of clients that have gone kept the API's workers";
    // Their requests cost the host a moment each, not the making of 90 MiB replies for nobody (each
    // near what a whole reply takes, several processors while they come).
    EXPECT_LT(3 * cpu / asked, perRead) << "the host made replies for clients that had gone; a whole one takes "
                                        << perRead << " s";

    // The stop comes while they still ask and leave.
    const Vorn::Test::ChildResult stopped = stopHost();
    done = true;
    for (std::thread& thread : leaving) {
        thread.join();
    }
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
