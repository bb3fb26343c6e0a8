// The replies the real host holds for its API clients, at its shipped settings: clients of the RPC
// and debug APIs that ask the whole data store and do not read the reply hold the clients' part of
// the reply budget and no more (the rest are refused or cut), another client's and a plug-in's calls
// are answered meanwhile (a small reply at once, a larger one once the replies nobody takes have passed the
// stall limit), a
// client that reads the same replies is never cut, one that pauses within its reply to work on what
// it took is never closed for another's room, and the host's memory comes back once they have gone.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Api/RpcServer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ReplyBudgetHost {

using namespace std::chrono_literals;
using VornPlatform::Test::replyOutcome;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kRefusal = "Replies in flight exceed the memory budget of the server";

/// The resident memory of the process, in MiB, from /proc.
long residentMib(int pid)
{
    return static_cast<long>(Vorn::Test::residentBytes(pid) / (1024 * 1024));
}

/// What came of a reply a client left unread for a while: all of it, a refusal, or nothing whole
/// (its connection was cut).
enum class Outcome { Whole, Refused, Cut };

class ReplyBudgetHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // The pausing reader's case runs: a part of 15 MiB replies, its cut made on another thread.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.rfind("Clients", 0) == 0) {
            GTEST_SKIP() << "a ThreadSanitizer build makes the clients' gigabyte of 64 MiB replies so slowly that a "
                            "case outlasts its five minutes, and its resident memory counts the sanitizer's shadow "
                            "of them";
        }
#endif
        ASSERT_TRUE(boot({"plugin_good"}, "httpEnabled=1\n").booted());
    }

    /// One API client stores values of 1 MiB until the store refuses it more: its part of the store.
    void fillPartOfStore(const std::string& name)
    {
        Vorn::Test::LineClient client(m_host->rpcPort);
        ASSERT_TRUE(client.readLine().has_value());
        const std::string value(kMiB - 256, 'v');
        int stored = 0;
        for (int batch : {8, 1}) {
            for (;;) {
                ASSERT_TRUE(client.send("DataStore begin {}\n"));
                const std::string tx = std::to_string(
                    static_cast<int64_t>(Vorn::Json::parse(client.readLine(60s).value_or("{}"))["data"]));
                for (int n = 0; n < batch; ++n) {
                    ASSERT_TRUE(client.send(R"(DataStore setKey {"tx":)" + tx + R"(,"key":")" + name + "." +
                                            std::to_string(stored + n) + R"(","value":")" + value + "\"}\n"));
                    ASSERT_EQ(client.readLine(60s).value_or("(none)"), R"({"result":0})");
                }
                ASSERT_TRUE(client.send(R"(DataStore commit {"tx":)" + tx + "}\n"));
                if (replyOutcome(client.readLine(60s).value_or("(none)")) != "ok") {
                    ASSERT_TRUE(client.send(R"(DataStore rollback {"tx":)" + tx + "}\n"));
                    ASSERT_TRUE(client.readLine(60s).has_value());
                    break;
                }
                stored += batch;
            }
        }
        ASSERT_GT(stored, 16);
    }

    /// A transaction of its own, begun by a client of its own.
    std::string begin()
    {
        const std::string reply = m_host->callAsAnotherClient("DataStore begin {}");
        return std::to_string(static_cast<int64_t>(Vorn::Json::parse(reply)["data"]));
    }

    /// A client that asks the whole store (on the debug API when `http`) and reads nothing; back once
    /// the host has begun to answer it.
    std::unique_ptr<Vorn::Test::LineClient> askAndDoNotRead(bool http)
    {
        const std::string params = R"({"tx":)" + begin() + R"(,"key":""})";
        // A small window: the host's sends wait for it early.
        auto client =
            std::make_unique<Vorn::Test::LineClient>(http ? m_host->debugHttpPort() : m_host->rpcPort, 64 * 1024);
        if (http) {
            EXPECT_TRUE(client->send("POST /DataStore/getKeySubtree HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                     "application/json\r\nContent-Length: " +
                                     std::to_string(params.size()) + "\r\n\r\n" + params));
        } else {
            EXPECT_TRUE(client->readLine().has_value());
            EXPECT_TRUE(client->send("DataStore getKeySubtree " + params + "\n"));
        }
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return client->unreadBytes() > 0; }, 120s));
        return client;
    }

    /// Reads what the client left unread.
    static Outcome outcome(Vorn::Test::LineClient& client, bool http)
    {
        if (!http) {
            const std::optional<std::string> line = client.readLine(60s);
            if (!line) {
                return Outcome::Cut;
            }
            return line->find(kRefusal) != std::string::npos ? Outcome::Refused : Outcome::Whole;
        }
        const std::optional<std::string> status = client.readLine(60s);
        std::size_t length = 0;
        for (std::optional<std::string> header = client.readLine(60s); header && *header != "\r";
             header = client.readLine(60s)) {
            if (header->rfind("Content-Length:", 0) == 0) {
                length = std::stoul(header->substr(15));
            }
        }
        const std::optional<std::string> body = client.readBytesSlowly(length, 65536, 0ms, 60s);
        if (!status || !body) {
            return Outcome::Cut;
        }
        return body->find(kRefusal) != std::string::npos ? Outcome::Refused : Outcome::Whole;
    }
};

TEST_F(ReplyBudgetHostTest, ClientsThatDoNotReadHoldTheirPartOthersAreServedAndMemoryComesBack)
{
    fillPartOfStore("first");
    fillPartOfStore("second");
    const std::string tx = begin();
    const std::string whole = m_host->call(R"(DataStore getKeySubtree {"tx":)" + tx + R"(,"key":""})");
    ASSERT_EQ(replyOutcome(whole), "ok") << whole.substr(0, 300);
    const std::size_t replyBytes = whole.size() + 1;
    // The clients' part holds so many of these replies; two more do not fit.
    const std::size_t fit = VornPlatform::Api::RpcServer::defaultReplyBudget / replyBytes;
    const int pid = m_host->process().pid();
    const long before = residentMib(pid);

    // RPC clients, which the host waits for as long as they stay, and one of the debug API.
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> idle;
    for (std::size_t n = 0; n < fit + 2; ++n) {
        idle.push_back(askAndDoNotRead(false));
    }
    idle.push_back(askAndDoNotRead(true));
    const long during = residentMib(pid);
    // Another client's call and a plug-in's own are answered while they hold their replies: a small
    // reply at once, held even where the part is full; one of 1 MiB once the replies nobody takes
    // have passed the stall limit and give theirs up (the part is full up to less than a reply of
    // the store).
    EXPECT_EQ(replyOutcome(m_host->callAsAnotherClient(R"(DataStore getKey {"key":"nothing.here"})")), "ok");
    EXPECT_EQ(replyOutcome(m_host->call(
                  VornPlatform::Test::relayed("Good callOwn", R"(DataStore getKey {"key":"nothing.here"})"))),
              "ok");
    std::string other;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            other = replyOutcome(m_host->callAsAnotherClient(R"(DataStore getKey {"key":"first.0"})"));
            return other == "ok";
        },
        120s, 100ms))
        << other;
    std::string plugin;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            plugin = replyOutcome(
                m_host->call(VornPlatform::Test::relayed("Good callOwn", R"(DataStore getKey {"key":"second.0"})")));
            return plugin == "ok";
        },
        120s, 100ms))
        << plugin;
    // A client that reads the same replies gets each of them whole and is never cut: room is made of
    // replies nobody takes (a reply asked before they have waited long enough is refused, and asked again).
    {
        Vorn::Test::LineClient reader(m_host->rpcPort);
        ASSERT_TRUE(reader.readLine().has_value());
        int taken = 0;
        int refused = 0;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (taken < 2 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(reader.send(R"(DataStore getKeySubtree {"tx":)" + tx +
                                    R"(,"key":""})"
                                    "\n"));
            const std::optional<std::string> reply = reader.readLineSlowly(256 * 1024, 1ms, 120s);
            ASSERT_TRUE(reply.has_value()) << "the reading client was cut after " << taken << " replies";
            if (reply->find(kRefusal) != std::string::npos) {
                ++refused;
                continue;
            }
            EXPECT_TRUE(*reply == whole) << reply->substr(0, 300);
            ++taken;
        }
        EXPECT_EQ(taken, 2) << refused << " refused";
    }
    // Before, each of them held its whole reply.
    std::size_t wholeReplies = 0;
    for (std::size_t n = 0; n < idle.size(); ++n) {
        wholeReplies += outcome(*idle[n], n + 1 == idle.size()) == Outcome::Whole ? 1 : 0;
    }
    EXPECT_LE(wholeReplies, fit);
    const std::size_t idleClients = idle.size();
    idle.clear();
    long after = residentMib(pid);
    Vorn::Test::waitFor([&] { return (after = residentMib(pid)) - before < 48; }, 30s);
    std::cout << "[ measured ] host VmRSS " << before << " MiB before " << idleClients << " idle clients, " << during
              << " MiB while they held, " << after << " MiB once they closed\n";
    EXPECT_LT(after - before, 48) << "the memory of their replies stayed with the host";
}

TEST_F(ReplyBudgetHostTest, ClientsThatAskAtOnceBuildNoMoreRepliesThanTheirPartHolds)
{
    fillPartOfStore("first");
    fillPartOfStore("second");
    const std::string whole = m_host->call(R"(DataStore getKeySubtree {"tx":)" + begin() + R"(,"key":""})");
    ASSERT_EQ(replyOutcome(whole), "ok") << whole.substr(0, 300);
    const std::size_t fit = VornPlatform::Api::RpcServer::defaultReplyBudget / (whole.size() + 1);
    const int pid = m_host->process().pid();
    const long before = residentMib(pid);

    // Three times as many clients as the clients' part holds replies for ask the whole store at
    // once and read nothing: each reply counts from the moment it begins to be built, so the replies
    // built or held together stay within the part (and what one build copies on its way out).
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> idle;
    std::vector<std::string> requests;
    for (std::size_t n = 0; n < 3 * fit; ++n) {
        requests.push_back(R"(DataStore getKeySubtree {"tx":)" + begin() + R"(,"key":""})" + "\n");
        idle.push_back(std::make_unique<Vorn::Test::LineClient>(m_host->rpcPort, 64 * 1024));
        ASSERT_TRUE(idle.back()->readLine().has_value());
    }
    for (std::size_t n = 0; n < idle.size(); ++n) {
        ASSERT_TRUE(idle[n]->send(requests[n]));
    }
    long peak = before;
    const bool answered = Vorn::Test::waitFor(
        [&] {
            peak = std::max(peak, residentMib(pid));
            return std::all_of(idle.begin(), idle.end(), [](const auto& client) { return client->unreadBytes() > 0; });
        },
        120s);
    EXPECT_TRUE(answered) << "not every client was answered";
    std::cout << "[ measured ] host VmRSS " << before << " MiB before " << idle.size() << " clients asked at once, "
              << peak << " MiB at most while they were answered\n";
    // The part's replies, each passing through up to three copies of itself as it is built, and a
    // margin: built all at once (about 3.5 GiB here) they take several times as much.
    const long part = static_cast<long>(VornPlatform::Api::RpcServer::defaultReplyBudget / kMiB);
    EXPECT_LT(peak - before, 4 * part) << "replies were built beyond what the budget holds";
    std::size_t wholeReplies = 0;
    for (const auto& client : idle) {
        wholeReplies += outcome(*client, false) == Outcome::Whole ? 1 : 0;
    }
    EXPECT_LE(wholeReplies, fit);
}

TEST_F(ReplyBudgetHostTest, AReaderThatPausesWithinItsReplyIsNeverClosedForAnothersRoom)
{
    const std::string value(15 * kMiB, 'r');
    ASSERT_EQ(m_host->call(R"(MemCache setKey {"key":"big","value":")" + value + "\"}"), R"({"result":0})");
    const std::string ask = R"(MemCache getKey {"key":"big"})";
    const std::string reply = R"({"result":0,"data":")" + value + "\"}";
    // So many replies fill the clients' part of the budget, the reader's among them.
    const std::size_t fit = VornPlatform::Api::RpcServer::defaultReplyBudget / (reply.size() + 1);
    ASSERT_GT(fit, 2u);

    // Clients that ask the same reply fill the rest of the part (however long a loaded machine takes
    // to build their replies).
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> others;
    for (std::size_t n = 0; n + 1 < fit; ++n) {
        others.push_back(std::make_unique<Vorn::Test::LineClient>(m_host->rpcPort, 64 * 1024));
        ASSERT_TRUE(others.back()->readLine().has_value());
        ASSERT_TRUE(others.back()->send(ask + "\n"));
    }
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return std::all_of(others.begin(), others.end(), [](const auto& c) { return c->unreadBytes() > 0; }); },
        180s));

    // An honest reader with a receive buffer of 256 KiB takes the first MiB of its reply and works on it.
    Vorn::Test::LineClient reader(m_host->rpcPort, 256 * 1024);
    ASSERT_TRUE(reader.readLine().has_value());
    ASSERT_TRUE(reader.send(ask + "\n"));
    const std::optional<std::string> head = reader.readBytesSlowly(kMiB, 64 * 1024, 0ms, 60s);
    ASSERT_TRUE(head.has_value());
    const auto pausedAt = std::chrono::steady_clock::now();
    // The others take their first MiB after it, then stop reading: it is the one without progress longest.
    for (const auto& other : others) {
        ASSERT_TRUE(other->readBytesSlowly(kMiB, 64 * 1024, 0ms, 60s).has_value());
    }
    // New clients ask for room for as long as the reader works, the last of them once it has worked
    // 3 s: the part is full, and nobody in it has gone without progress for the stall limit, so each
    // is refused.
    int asked = 0;
    int refused = 0;
    for (bool last = false; !last;) {
        last = std::chrono::steady_clock::now() - pausedAt >= 3s;
        const std::string answer = m_host->callAsAnotherClient(ask);
        ++asked;
        refused += answer.find(kRefusal) != std::string::npos ? 1 : 0;
        // The reader's work between two of them (it reads nothing meanwhile).
        static_cast<void>(reader.hungUpWithin(100ms));
    }
    const auto paused =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pausedAt);
    // The reader reads on and gets all of its reply.
    const std::optional<std::string> rest = reader.readLine(60s);
    std::cout << "[ measured ] the reader paused " << paused.count() << " ms beside " << others.size()
              << " clients that stopped reading; " << refused << " of " << asked << " new clients refused meanwhile\n";
    ASSERT_TRUE(rest.has_value()) << "the reader was closed for another's room after a pause of " << paused.count()
                                  << " ms (the stall limit: " << VornPlatform::Api::ReplyBudget::stallLimit.count()
                                  << " ms)";
    EXPECT_TRUE(*head + *rest == reply) << (*head + *rest).size() << " bytes of " << reply.size();
    EXPECT_EQ(refused, asked) << "the part was not full: nobody asked for room";
}

/// Clients that ask a reply and never read it: what the host holds while they wait and once they
/// have gone, in MiB.
struct HeldBy {
    long before = 0;
    long peak = 0;
    long after = 0;
};

class RepliesCountWhereMadeHostTest : public ReplyBudgetHostTest {
protected:
    void SetUp() override { ASSERT_TRUE(boot({"plugin_good"}, "httpEnabled=1\n").booted()); }

    /// `keys` values of `bytes` bytes `fill` under `prefix`, stored by clients of their own (each
    /// within its part of the store).
    void store(const std::string& prefix, int keys, std::size_t bytes, char fill)
    {
        const std::string value(bytes, fill);
        // Within what one client's open transactions may hold.
        constexpr int perClient = 5;
        for (int first = 0; first < keys; first += perClient) {
            Vorn::Test::LineClient client(m_host->rpcPort);
            ASSERT_TRUE(client.readLine().has_value());
            ASSERT_TRUE(client.send("DataStore begin {}\n"));
            const std::string tx =
                std::to_string(static_cast<int64_t>(Vorn::Json::parse(client.readLine(60s).value_or("{}"))["data"]));
            for (int n = first; n < std::min(keys, first + perClient); ++n) {
                ASSERT_TRUE(client.send(R"(DataStore setKey {"tx":)" + tx + R"(,"key":")" + prefix + "." +
                                        std::to_string(n) + R"(","value":")" + value + "\"}\n"));
                ASSERT_EQ(client.readLine(60s).value_or("(none)"), R"({"result":0})");
            }
            ASSERT_TRUE(client.send(R"(DataStore commit {"tx":)" + tx + "}\n"));
            ASSERT_EQ(replyOutcome(client.readLine(60s).value_or("(none)")), "ok");
        }
    }

    /// `rpc` RPC clients and `http` debug API clients ask `service operation` (params `params`, where
    /// "TX" becomes a transaction of the client's own) and read nothing, with a small receive window.
    HeldBy holdUnread(int rpc, int http, const std::string& service, const std::string& operation,
                      const std::string& params)
    {
        const int pid = m_host->process().pid();
        HeldBy held;
        held.before = held.peak = residentMib(pid);
        const auto paramsOfOwn = [&] {
            std::string text = params;
            if (const std::size_t at = text.find("TX"); at != std::string::npos) {
                text.replace(at, 2, begin());
            }
            return text;
        };
        std::vector<std::unique_ptr<Vorn::Test::LineClient>> idle;
        for (int n = 0; n < rpc + http; ++n) {
            const bool viaHttp = n >= rpc;
            const std::string text = paramsOfOwn();
            idle.push_back(std::make_unique<Vorn::Test::LineClient>(viaHttp ? m_host->debugHttpPort() : m_host->rpcPort,
                                                                    64 * 1024));
            if (viaHttp) {
                EXPECT_TRUE(
                    idle.back()->send("POST /" + service + "/" + operation +
                                      " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(text.size()) + "\r\n\r\n" + text));
            } else {
                EXPECT_TRUE(idle.back()->readLine().has_value());
                EXPECT_TRUE(idle.back()->send(service + " " + operation + " " + text + "\n"));
            }
        }
        // Each is answered (its reply begun, or refused) once the host is done making it.
        EXPECT_TRUE(Vorn::Test::waitFor(
            [&] {
                held.peak = std::max(held.peak, residentMib(pid));
                return std::all_of(idle.begin(), idle.end(),
                                   [](const auto& client) { return client->unreadBytes() > 0; });
            },
            180s))
            << "not every client was answered";
        held.peak = std::max(held.peak, residentMib(pid));
        idle.clear();
        held.after = residentMib(pid);
        Vorn::Test::waitFor([&] { return (held.after = residentMib(pid)) - held.before < kBackWithinMib; }, 15s);
        return held;
    }

    /// What the clients' part may take with what passes on its way: the part and a quarter.
    static constexpr long kHeldAtMostMib =
        static_cast<long>(VornPlatform::Api::RpcServer::defaultReplyBudget / kMiB) * 5 / 4;
    /// Where the host's memory is back to once they have gone.
    static constexpr long kBackWithinMib = 150;

    void expectBounded(const std::string& row, const HeldBy& held)
    {
        std::cout << "[ measured ] " << row << ": host VmRSS " << held.before << " MiB before, at most " << held.peak
                  << " MiB while they waited (+" << held.peak - held.before << ", the clients' part "
                  << VornPlatform::Api::RpcServer::defaultReplyBudget / kMiB << " MiB), " << held.after
                  << " MiB 15 s after they left\n";
        EXPECT_LT(held.peak - held.before, kHeldAtMostMib) << row << ": the host held more than the clients' part";
        EXPECT_LT(held.after - held.before, kBackWithinMib) << row << ": the memory stayed with the host";
    }
};

TEST_F(RepliesCountWhereMadeHostTest, EveryOperationsReplyCountsWhereItsBytesAreMade)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the host's resident memory is what this measures, and under a sanitizer it counts the "
                    "sanitizer's shadow and the freed memory it keeps back";
#endif
    // 40 MiB of control bytes: each is six bytes of JSON.
    store("ctl", 20, 2 * kMiB, '\x01');
    {
        // One client alone reads it whole.
        Vorn::Test::LineClient reader(m_host->rpcPort);
        ASSERT_TRUE(reader.readLine().has_value());
        ASSERT_TRUE(reader.send(R"(DataStore getKeySubtree {"tx":)" + begin() +
                                R"(,"key":"ctl"})"
                                "\n"));
        const std::optional<std::string> whole = reader.readLine(180s);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(replyOutcome(*whole), "ok") << whole->substr(0, 300);
        EXPECT_GT(whole->size(), 240 * kMiB);
    }
    expectBounded("8 x getKeySubtree of 40 MiB of control bytes",
                  holdUnread(8, 0, "DataStore", "getKeySubtree", R"({"tx":TX,"key":"ctl"})"));
    expectBounded("16 x getKeySubtreeAsTree of the same",
                  holdUnread(16, 0, "DataStore", "getKeySubtreeAsTree", R"({"tx":TX,"key":"ctl"})"));
    {
        const std::string tx = begin();
        EXPECT_EQ(m_host->call(R"(DataStore deleteKey {"tx":)" + tx + R"(,"key":"ctl"})"), R"({"result":0})");
        EXPECT_EQ(replyOutcome(m_host->call(R"(DataStore commit {"tx":)" + tx + "}")), "ok");
    }
    store("plain", 50, kMiB - 256, 'v');
    expectBounded("16 x getKeySubtree of 50 MiB of ordinary values",
                  holdUnread(16, 0, "DataStore", "getKeySubtree", R"({"tx":TX,"key":"plain"})"));
    ASSERT_EQ(m_host->call(R"(MemCache setKey {"key":"ctl","value":")" + std::string(15 * kMiB, '\x01') + "\"}"),
              R"({"result":0})");
    expectBounded("16 x MemCache getKey of 15 MiB of control bytes",
                  holdUnread(16, 0, "MemCache", "getKey", R"({"key":"ctl"})"));
    expectBounded("24 RPC + 24 debug API x MemCache getKey of the same",
                  holdUnread(24, 24, "MemCache", "getKey", R"({"key":"ctl"})"));
}

TEST_F(RepliesCountWhereMadeHostTest, AReplyPastItsClientsPartIsDroppedNamingTheCall)
{
    // A plug-in's operation that makes its text as it likes, without the JSON writer, counts as any
    // other: past what one client may hold the call ran, its reply is dropped, and the caller is told
    // so apart from a failure of the host.
    const std::string params = R"({"bytes":)" + std::to_string(300 * kMiB) + "}";
    const Vorn::Variant reply = Vorn::Json::parse(m_host->call("Good text " + params, 180s));
    EXPECT_EQ(static_cast<std::string>(reply["errRef"]), "replyDropped") << reply.toJson();
    EXPECT_EQ(static_cast<std::string>(reply["service"]), "Good");
    EXPECT_EQ(static_cast<std::string>(reply["operation"]), "text");
    EXPECT_NE(static_cast<std::string>(reply["errMsg"]).find(kRefusal), std::string::npos);

    Vorn::Test::LineClient http(m_host->debugHttpPort());
    ASSERT_TRUE(http.send("POST /Good/text HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(params.size()) + "\r\n\r\n" + params));
    const std::optional<std::string> status = http.readLine(180s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->rfind("HTTP/1.1 503", 0), 0u) << *status;
    std::size_t length = 0;
    for (std::optional<std::string> header = http.readLine(60s); header && *header != "\r";
         header = http.readLine(60s)) {
        if (header->rfind("Content-Length:", 0) == 0) {
            length = std::stoul(header->substr(15));
        }
    }
    const Vorn::Variant body = Vorn::Json::parse(http.readBytesSlowly(length, 65536, 0ms, 60s).value_or("{}"));
    EXPECT_EQ(static_cast<std::string>(body["errRef"]), "replyDropped") << body.toJson();
    EXPECT_EQ(static_cast<std::string>(body["service"]), "Good");
    EXPECT_EQ(static_cast<std::string>(body["operation"]), "text");
}

/// A PHP service whose "make" answers a text of `bytes` letters.
const char* kBlobPlugin = R"(<?php
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Blob'; }
    public function operations(): array { return ['make']; }
    public function interfaces(): array { return ['Blob']; }
    public function make(mixed $params): string
    {
        return str_repeat((string)($params['fill'] ?? 'b'), (int)$params['bytes']);
    }
});
)";

/// The host with its shipped pool of PHP workers and the service of kBlobPlugin.
class PhpRepliesHostTest : public RepliesCountWhereMadeHostTest {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the host's resident memory is what this measures, and under a sanitizer it counts the "
                        "sanitizer's shadow and the freed memory it keeps back";
#endif
        const std::filesystem::path bin = std::filesystem::path(VORN_PLATFORM_EXE).parent_path();
        std::filesystem::create_directories(dir() / "php-blob" / "blob");
        Vorn::Test::writeFile(dir() / "php-blob" / "blob" / "plugin.php", kBlobPlugin);
        ASSERT_TRUE(
            boot({"plugin_good"}, "httpEnabled=1\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\n"
                                  "phpDaemonWorkerParams=\"" +
                                      (bin / "php" / "worker.php").string() +
                                      "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (dir() / "php-blob").string() + "\n")
                .booted());
    }
};

TEST_F(PhpRepliesHostTest, PhpRepliesToClientsThatDoNotReadHoldTheirPartAndMemoryComesBack)
{
    // More clients than PHP workers, each asking a reply near the largest a PHP service may give.
    const std::string reply = m_host->call(R"(Blob make {"bytes":16000000})", 120s);
    ASSERT_EQ(replyOutcome(reply), "ok") << reply.substr(0, 300);
    const int pid = m_host->process().pid();
    const long start = residentMib(pid);
    struct Row {
        const char* name;
        int rpc;
        int http;
        const char* params;
    };
    // Each control byte is six bytes of JSON, written by PHP's encoder.
    for (const Row& row :
         {Row{"24 x a PHP service's reply of 16 MB", 24, 0, R"({"bytes":16000000})"},
          Row{"24 debug API x the same", 0, 24, R"({"bytes":16000000})"},
          Row{"24 x a PHP service's reply of 16 MB of control bytes", 24, 0, R"({"bytes":2660000,"fill":"\u0001"})"}}) {
        expectBounded(row.name, holdUnread(row.rpc, row.http, "Blob", "make", row.params));
        // Back where the host was before the first row, not only near where this one began.
        long now = 0;
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return (now = residentMib(pid)) - start < kBackWithinMib; }, 15s))
            << row.name << ": " << now << " MiB 15 s after they left, " << start << " MiB at the start";
    }
}

} // namespace ReplyBudgetHost
