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
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    const double beforeReads = Vorn::Test::processorSeconds(pid);
    for (int n = 0; n < 3; ++n) {
        // A hang guard: under ThreadSanitizer on a loaded machine one whole read took over a minute.
        const std::string whole = m_host->call(R"(MemCache getKey {"key":"big"})", 300s);
        ASSERT_EQ(whole.size(), 90 * kMiB + 22) << whole.substr(0, 300);
    }
    const double perRead = (Vorn::Test::processorSeconds(pid) - beforeReads) / 3;
    const int rpcPort = m_host->rpcPort;
    const int httpPort = m_host->debugHttpPort();
    ASSERT_GT(httpPort, 0);
    // Three clients ask (the third through the debug API), each resetting its connection once the host
    // has read its request (its call made or about to be). Answers the host's sockets of their
    // connections.
    int asked = 0;
    const auto askAndLeave = [&] {
        const std::string params = R"({"key":"big"})";
        std::vector<unsigned long> left;
        for (int n = 0; n < 3; ++n) {
            const bool http = n == 2;
            left.push_back(Vorn::Test::askAndReset(
                http ? httpPort : rpcPort,
                http ? "POST /MemCache/getKey HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                           std::to_string(params.size()) + "\r\n\r\n" + params
                     : "MemCache getKey " + params + "\n"));
            EXPECT_NE(left.back(), 0u) << "the host never read a request";
            ++asked;
        }
        return left;
    };

    // Rounds of three clients that ask and leave, the host done with their connections before an
    // honest writer beside them calls: each left call ends before the next round, given up or made
    // whole, so what it cost is all counted and none is refused for the room others' replies hold.
    const long idle = threadsOf(pid);
    long most = idle;
    const double cpuBefore = Vorn::Test::processorSeconds(pid);
    const auto attackBegan = std::chrono::steady_clock::now();
    constexpr int rounds = 30;
    std::optional<Vorn::Test::LineClient> writer;
    writer.emplace(rpcPort);
    ASSERT_TRUE(writer->readLine().has_value());
    for (int round = 0; round < rounds; ++round) {
        const std::vector<unsigned long> left = askAndLeave();
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            most = std::max(most, threadsOf(pid));
            return std::none_of(left.begin(), left.end(),
                                [&](unsigned long socket) { return Vorn::Test::holdsSocket(pid, socket); });
        })) << "round "
            << round << ": the host still holds a connection its client left";
        ASSERT_TRUE(writer->send(R"(MemCache setKey {"key":"w","value":")" + std::to_string(round) + "\"}\n"));
        ASSERT_EQ(writer->readLine(60s).value_or("(closed)"), R"({"result":0})") << "round " << round;
    }
    ASSERT_TRUE(writer->send("MemCache getKey {\"key\":\"w\"}\n"));
    EXPECT_EQ(writer->readLine(60s).value_or("(closed)"),
              R"({"result":0,"data":")" + std::to_string(rounds - 1) + "\"}");
    writer.reset();
    const double cpu = Vorn::Test::processorSeconds(pid) - cpuBefore;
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
