// A larger read among many smaller ones, through the real host at its shipped reply budget: 32 honest
// clients read replies of 15 and 30 MiB over and over (each at 12.5 MiB/s, as a client working on what it
// takes), more than the clients' part holds together, and a client asking for a 60 MiB reply, asking again
// each time it is refused as the refusal tells it to, on its connection or on a new one each time, is served
// within a few rounds of the readers' replies: the room replies free as they go out is kept for the earliest
// asker, not taken by the smaller replies that keep coming, and a client's place outlives a connection it
// closes to ask again on the next.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ReplyTurnsHost {

using namespace std::chrono_literals;

constexpr const char* kRefusal = "Replies in flight exceed the memory budget of the server";
constexpr std::size_t kValueBytes = 1024 * 1024 - 256;

class ReplyTurnsHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP()
            << "a ThreadSanitizer build makes and checks the readers' gigabytes of replies a second too slowly "
               "for them to hold the clients' part of the budget together";
#endif
        ASSERT_TRUE(boot({"plugin_good"}, "httpEnabled=1\n").booted());
    }

    /// Stores `count` values of 1 MiB below `name`, as a client of its own: letters, or control bytes
    /// (six bytes each as JSON).
    void store(const std::string& name, int count, bool control = false)
    {
        Vorn::Test::LineClient client(m_host->rpcPort);
        ASSERT_TRUE(client.readLine().has_value());
        std::string value;
        for (std::size_t n = 0; n < kValueBytes; ++n) {
            value += control ? "\\u0001" : "v";
        }
        for (int stored = 0; stored < count; stored += 8) {
            ASSERT_TRUE(client.send("DataStore begin {}\n"));
            const std::string tx =
                std::to_string(static_cast<int64_t>(Vorn::Json::parse(client.readLine(60s).value_or("{}"))["data"]));
            for (int n = stored; n < std::min(count, stored + 8); ++n) {
                ASSERT_TRUE(client.send(R"(DataStore setKey {"tx":)" + tx + R"(,"key":")" + name + "." +
                                        std::to_string(n) + R"(","value":")" + value + "\"}\n"));
                ASSERT_EQ(client.readLine(60s).value_or("(none)"), R"({"result":0})");
            }
            ASSERT_TRUE(client.send(R"(DataStore commit {"tx":)" + tx + "}\n"));
            ASSERT_EQ(VornPlatform::Test::replyOutcome(client.readLine(60s).value_or("(none)")), "ok");
        }
    }
};

/// A client of its own in a transaction of its own, reading one subtree; it rolls its transaction back
/// as it leaves (a client asking on a new connection each time would otherwise leave one open with each,
/// and the store's transactions run out: its next ones are refused at their begin).
class Reader {
public:
    Reader(int port, const std::string& key) : m_client(port)
    {
        EXPECT_TRUE(m_client.readLine().has_value());
        EXPECT_TRUE(m_client.send("DataStore begin {}\n"));
        const std::string begun = m_client.readLine(60s).value_or("(none)");
        EXPECT_EQ(VornPlatform::Test::replyOutcome(begun), "ok") << begun;
        const Vorn::Variant reply = Vorn::Json::parse(begun.front() == '{' ? begun : "{}");
        m_tx = reply.isMap() && reply.contains("data") ? static_cast<int64_t>(reply["data"]) : 0;
        m_request = R"(DataStore getKeySubtree {"tx":)" + std::to_string(m_tx) + R"(,"key":")" + key + "\"}\n";
    }
    ~Reader()
    {
        if (m_tx != 0 && m_client.send(R"(DataStore rollback {"tx":)" + std::to_string(m_tx) + "}\n")) {
            (void)m_client.readLine(60s);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// The transaction it reads in.
    int64_t tx() const { return m_tx; }

    /// Asks once and reads the reply (`paced`: 256 KiB each 20 ms, as a client working on what it
    /// takes): whether it came whole (false: refused for the budget); empty when none came, or another
    /// error.
    std::optional<bool> read(bool paced = false)
    {
        if (!m_client.send(m_request)) {
            return std::nullopt;
        }
        const std::optional<std::string> line =
            paced ? m_client.readLineSlowly(256 * 1024, 20ms, 60s) : m_client.readLine(60s);
        if (!line) {
            return std::nullopt;
        }
        if (line->rfind(R"({"result":0,)", 0) == 0) {
            return true;
        }
        m_lastRefusal = line->substr(0, 2000);
        return line->find(kRefusal) != std::string::npos ? std::optional<bool>(false) : std::nullopt;
    }

    /// The last reply that was not the subtree: a refusal for the budget, or (the read then told as
    /// none) another error.
    const std::string& lastRefusal() const { return m_lastRefusal; }

private:
    Vorn::Test::LineClient m_client;
    std::string m_request;
    std::string m_lastRefusal;
    int64_t m_tx = 0;
};

/// How the larger read asks again: on the connection it asked on, or on a new one each time, an RPC
/// connection or curl on the debug API.
enum class Retry { SameConnection, NewConnection, CurlOnTheDebugApi };

class ReplyTurnsRetryHostTest : public ReplyTurnsHostTest, public ::testing::WithParamInterface<Retry> {};

/// The readers' whole replies the larger read may wait for, each a round of the room. With the turns it
/// waits for replies under way when it first asks and those of readers refused before it (one place each):
/// 16–28 of them. A client asking on a new connection each time whose places stayed with the connections
/// it closed, each taking a place behind the others, was not served in 319 (100 s; by curl, not in 151).
constexpr int kMostRounds = 150;

TEST_P(ReplyTurnsRetryHostTest, ALargerReadAskedAgainIsServedAmongManySmallerOnes)
{
    // Replies of 15 MiB (r.a) and 30 MiB (r), and one of 60 MiB: the whole store.
    store("r.a", 15);
    store("r.b", 15);
    store("s", 30);
    const int port = m_host->rpcPort;

    constexpr int kReaders = 32;
    std::atomic<bool> done{false};
    std::atomic<int> whole{0}, refused{0}, lost{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < kReaders; ++n) {
        readers.emplace_back([&, n] {
            Reader reader(port, n % 2 == 0 ? "r.a" : "r");
            while (!done.load()) {
                const std::optional<bool> outcome = reader.read(true);
                (outcome ? (*outcome ? whole : refused) : lost).fetch_add(1);
                if (!outcome) {
                    return;
                }
            }
        });
    }
    // The readers hold more than the clients' part together: some of them are refused.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return refused.load() > 0 || lost.load() > 0; }, 60s));

    // The larger read, asked again on each refusal, is served within rounds of the room as replies go
    // out (never, with the room going to whichever reply asks for it as it frees). The deciding count is
    // of replies, not of time: a loaded machine slows the readers as it slows the larger read. A guard of
    // time ends a run whose readers stopped.
    std::optional<Reader> large;
    large.emplace(port, "");
    const auto start = std::chrono::steady_clock::now();
    const int wholeBefore = whole.load();
    int asked = 0;
    int rounds = 0;
    std::optional<bool> outcome;
    std::string lastRefusal;
    // curl reads in the transaction the RPC client began: the debug API's request body names it.
    const auto askByCurl = [&]() -> std::optional<bool> {
        const std::filesystem::path body = dir() / "large.json";
        const std::filesystem::path reply = dir() / "large.reply";
        Vorn::Test::writeFile(body, R"({"tx":)" + std::to_string(large->tx()) + R"(,"key":""})");
        const std::string status =
            Vorn::Test::runChild(
                {"/usr/bin/curl", "-sS", "--max-time", "120", "-o", reply.string(), "-w", "%{http_code}", "-H",
                 "Content-Type: application/json", "--data-binary", "@" + body.string(),
                 "http://127.0.0.1:" + std::to_string(m_host->debugHttpPort()) + "/DataStore/getKeySubtree"})
                .out;
        if (status == "503") {
            lastRefusal = Vorn::Test::readFile(reply);
            return lastRefusal.find(kRefusal) != std::string::npos ? std::optional<bool>(false) : std::nullopt;
        }
        if (status != "200") {
            lastRefusal = status + " " + Vorn::Test::readFile(reply).substr(0, 400);
            return std::nullopt;
        }
        return true;
    };
    do {
        if (asked > 0 && GetParam() == Retry::NewConnection) {
            large.emplace(port, "");
        }
        ++asked;
        if (GetParam() == Retry::CurlOnTheDebugApi) {
            outcome = askByCurl();
        } else {
            outcome = large->read();
            if (outcome == false) {
                lastRefusal = large->lastRefusal();
            }
        }
        rounds = whole.load() - wholeBefore;
    } while (outcome == false && rounds <= kMostRounds && std::chrono::steady_clock::now() - start < 300s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    done = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    std::cout << "[ measured ] the 60 MiB read served after " << took.count() << " ms, " << rounds
              << " of the readers' replies and " << asked << " asks; the readers' replies: " << whole.load()
              << " whole, " << refused.load() << " refused, " << lost.load() << " lost" << std::endl;
    EXPECT_EQ(outcome, std::optional<bool>(true)) << lastRefusal;
    EXPECT_LE(rounds, kMostRounds);
    // A refusal tells the client to ask again.
    if (asked > 1) {
        EXPECT_NE(lastRefusal.find("again=ask again in a moment"), std::string::npos) << lastRefusal;
    }
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GT(rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(Retries, ReplyTurnsRetryHostTest,
                         ::testing::Values(Retry::SameConnection, Retry::NewConnection, Retry::CurlOnTheDebugApi),
                         [](const ::testing::TestParamInfo<Retry>& info) {
                             switch (info.param) {
                             case Retry::SameConnection:
                                 return std::string("OnItsConnection");
                             case Retry::NewConnection:
                                 return std::string("OnANewConnectionEachTime");
                             default:
                                 return std::string("ByCurlOnTheDebugApi");
                             }
                         });

} // namespace ReplyTurnsHost
