// Only a call's reply counts against whoever asked for it, on every route into the bus, in the real
// host at its shipped settings. With the outside clients' part of the reply budget held by clients
// that ask a value of control bytes and read it slowly but steadily, another client's writes take effect and
// are answered as they are with the budget empty: what a write keeps or sends on (a task, a message, a
// command, an event and its handlers' calls, a plug-in's call with large params, a request's mending)
// is never counted as its reply. A task's run counts its reply against the client that added it: a
// queue of workers reading the task list over large names stays within that client's part, and the
// stop is not held. A client alone reads that task list whole. With half the clients' part held, a
// task reading that list, another client's writes beside it and clients that ask it and leave share
// the rest: the writes take effect, the reads of those gone are given up, and the host stays within
// the part.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Api/ReplyBudget.h>
#include <VornPlatform/Api/RpcServer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace OnlyRepliesCountHost {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VornPlatform::Test::relayed;
using VornPlatform::Test::replyOutcome;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

/// A PHP event handler: "Hook note" appends the length of the event it was called for to the file its
/// params name.
const char* kHookPlugin = R"(<?php
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Hook'; }
    public function operations(): array { return ['note']; }
    public function interfaces(): array { return ['Hook']; }
    public function note(mixed $params): mixed
    {
        file_put_contents($params['params']['file'], strlen(json_encode($params['event'])) . "\n", FILE_APPEND);
        return null;
    }
});
)";

long residentMib(int pid)
{
    return static_cast<long>(Vorn::Test::residentBytes(pid) / (1024 * 1024));
}

std::string pad(std::size_t bytes)
{
    return std::string(bytes, 'p');
}

class OnlyRepliesCountHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the clients' part is held with half a gigabyte of replies, which a sanitizer's shadow makes "
                        "too slow and too large to measure";
#endif
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        fs::create_directories(dir() / "php-hook" / "hook");
        Vorn::Test::writeFile(dir() / "php-hook" / "hook" / "plugin.php", kHookPlugin);
        ASSERT_TRUE(boot({"plugin_good", "plugin_kept", "plugin_messages"},
                         "httpEnabled=1\n[messages]\nport=" + std::to_string(m_brokerPort) +
                             "\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" +
                             (bin / "php" / "worker.php").string() +
                             "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (dir() / "php-hook").string() + "\n")
                        .booted());
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] { return replyOutcome(m_host->call(R"(Messages send {"topic":"fixture.news","params":{}})")) == "ok"; },
            60s))
            << "the broker did not start";
    }

    /// The PHP handler's file, and how many calls it noted.
    fs::path hookFile() const
    {
        return dir() / "hook.log";
    }
    std::vector<std::size_t> hookCalls() const
    {
        std::vector<std::size_t> sizes;
        std::ifstream file(hookFile());
        for (std::string line; std::getline(file, line);) {
            sizes.push_back(std::stoul(line));
        }
        return sizes;
    }

    /// Attaches `handler` ({"service",..}) to `eventName` as a client of its own.
    void attach(const std::string& eventName, const std::string& handler)
    {
        const std::string reply = m_host->callAsAnotherClient(R"(PlatformEvents attachEventHandler {"eventName":")" +
                                                              eventName + R"(","handler":)" + handler + "}");
        ASSERT_EQ(replyOutcome(reply), "ok") << reply;
    }
    std::string phpHandler() const
    {
        return R"({"service":"Hook","operation":"note","params":{"file":")" + hookFile().string() + R"("}})";
    }
    /// The Kept plug-in's handler: once, it sets the MemCache key `key`.
    static std::string keptHandler(const std::string& key)
    {
        return R"({"service":"Kept","operation":"relay","params":{"key":")" + key +
               R"(","service":"MemCache","operation":"setKey","paramsText":"{\"key\":\")" + key +
               R"(\",\"value\":\"seen\"}"}})";
    }
    bool memCacheHas(const std::string& key)
    {
        return m_host->callAsAnotherClient(R"(MemCache isKeySet {"key":")" + key + R"("})") ==
               R"({"result":0,"data":true})";
    }

    /// Eight clients of their own (or `readers` of them) that ask a value of control bytes and read it
    /// slowly but steadily (16 KiB every half second: the reply would take them half an hour): each reply
    /// holds 64 MiB less 5 KiB of the outside clients' part (512 MiB); eight leave 40 KiB of it, so a
    /// further client's reply of 100 KiB is dropped. A client whose transfer moves is never cut, however
    /// slowly: the part stays held for as long as the test needs it, whatever a loaded machine takes to
    /// make the replies and the writes.
    class HeldPart {
    public:
        explicit HeldPart(OnlyRepliesCountHostTest& test, std::size_t readers = kReaders)
            : m_test(test), m_count(readers)
        {
            // A reply is `{"result":0,"data":"` .. `"}` and its line end around six bytes a control byte.
            const std::size_t part = VornPlatform::Api::RpcServer::defaultReplyBudget;
            const std::size_t controlBytes = ((part - 40 * kKiB) / kReaders - 23) / 6;
            EXPECT_EQ(test.m_host->call(R"(MemCache setKey {"key":"ctl","value":")" +
                                        std::string(controlBytes, '\x01') + "\"}"),
                      R"({"result":0})");
            for (std::size_t n = 0; n < m_count; ++n) {
                m_clients.push_back(std::make_unique<Vorn::Test::LineClient>(test.m_host->rpcPort, 64 * 1024));
                // The reader takes its client, not the list, which grows meanwhile and moves its elements.
                Vorn::Test::LineClient* client = m_clients.back().get();
                m_readers.emplace_back([this, client] { read(*client); });
            }
        }
        ~HeldPart()
        {
            m_stop = true;
            for (const auto& client : m_clients) {
                client->shutdownNow();
            }
            for (std::thread& reader : m_readers) {
                reader.join();
            }
        }
        HeldPart(const HeldPart&) = delete;
        HeldPart& operator=(const HeldPart&) = delete;

        /// Every reader's reply is held, none was cut, and, with eight of them, a further client's reply
        /// of 100 KiB is dropped.
        void expectHeld()
        {
            EXPECT_TRUE(Vorn::Test::waitFor([&] { return m_coming == m_count || m_cut > 0; }, 300s))
                << "a reply was not made";
            EXPECT_EQ(m_cut.load(), 0u) << "a reader that reads was cut";
            if (m_count < kReaders) {
                return;
            }
            const std::string read = m_test.m_host->callAsAnotherClient(R"(Good text {"bytes":102400})");
            EXPECT_NE(read.find("Replies in flight exceed the memory budget"), std::string::npos)
                << read.substr(0, 300);
        }

    private:
        static constexpr std::size_t kReaders = 8;

        void read(Vorn::Test::LineClient& client)
        {
            if (!client.readLine(120s) || !client.send("MemCache getKey {\"key\":\"ctl\"}\n")) {
                ++m_cut;
                return;
            }
            for (bool first = true; !m_stop; first = false) {
                if (!client.readBytesSlowly(16 * kKiB, 16 * kKiB, 500ms, 300s)) {
                    m_cut += m_stop ? 0 : 1;
                    return;
                }
                m_coming += first ? 1 : 0;
            }
        }

        OnlyRepliesCountHostTest& m_test;
        const std::size_t m_count;
        std::vector<std::unique_ptr<Vorn::Test::LineClient>> m_clients;
        std::vector<std::thread> m_readers;
        std::atomic<bool> m_stop{false};
        std::atomic<std::size_t> m_coming{0};
        std::atomic<std::size_t> m_cut{0};
    };

    const int m_brokerPort = Vorn::Test::freeTcpPort();
};

TEST_F(OnlyRepliesCountHostTest, WritesWhileTheClientsPartIsHeldTakeEffectAndAreAnsweredAsWithAnEmptyBudget)
{
    ASSERT_EQ(replyOutcome(m_host->call(R"(TaskQueue addQueue {"name":"later"})")), "ok");
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            return replyOutcome(m_host->callAsAnotherClient(R"(Hook note {"event":0,"params":{"file":")" +
                                                            (dir() / "warm.log").string() + R"("}})")) == "ok";
        },
        120s))
        << "the PHP worker did not serve";
    attach("fixture.raised", phpHandler());
    attach("DataStore.change", phpHandler());

    // A subscriber that reads every message.
    Vorn::Test::ChildProcess subscriber(
        {"/usr/bin/python3",
         (fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "broker_client.py").string(), "subscribe",
         std::to_string(m_brokerPort), "fixture.news", "[]", "100000"});
    ASSERT_TRUE(subscriber.waitForOutput("subscribed", 60s)) << subscriber.out();

    // A commit of 3,400 keys: its event's keys are some 90 KiB of JSON.
    const auto commitMany = [&](const std::string& phase) {
        Vorn::Test::LineClient client(m_host->rpcPort);
        if (!client.readLine(60s) || !client.send("DataStore begin {}\n")) {
            return std::string("(none)");
        }
        const std::string tx = client.readLine(60s).value_or("{}").substr(19);
        const std::string txNumber = tx.substr(0, tx.find('}'));
        std::string lines;
        for (int n = 0; n < 3400; ++n) {
            lines += R"(DataStore setKey {"tx":)" + txNumber + R"(,"key":"commit.)" + phase + ".row.key." +
                     std::to_string(10000 + n) + R"(","value":"v"})" + "\n";
        }
        client.send(lines);
        for (int n = 0; n < 3400; ++n) {
            if (client.readLine(60s).value_or("(none)") != R"({"result":0})") {
                return std::string("setKey refused");
            }
        }
        client.send(R"(DataStore commit {"tx":)" + txNumber + "}\n");
        return client.readLine(120s).value_or("(none)");
    };
    const auto setKeyInTransaction = [&](const std::string& phase) {
        Vorn::Test::LineClient client(m_host->rpcPort);
        client.readLine(60s);
        client.send("DataStore begin {}\n");
        const std::string tx = client.readLine(60s).value_or("{}").substr(19);
        const std::string txNumber = tx.substr(0, tx.find('}'));
        client.send(R"(DataStore setKey {"tx":)" + txNumber + R"(,"key":"set.)" + phase + R"(","value":")" +
                    pad(2 * kMiB) + "\"}\n");
        const std::string reply = client.readLine(60s).value_or("(none)");
        client.send(R"(DataStore commit {"tx":)" + txNumber + "}\n");
        return reply + " " + replyOutcome(client.readLine(60s).value_or("(none)"));
    };
    const auto addTask = [&](std::size_t bytes) {
        return [&, bytes](const std::string& phase) {
            return m_host->callAsAnotherClient(
                R"(TaskQueue addTask {"queue":"later","name":"t)" + phase + std::to_string(bytes) +
                R"(","runOperation":{"service":"MemCache","operation":"isKeySet","params":{"key":"k","pad":")" +
                pad(bytes) + R"("}},"finishedOperation":null,"options":{},"delay":3600000})");
        };
    };
    const auto taskExists = [&](const std::string& reply) {
        const std::string id = std::to_string(static_cast<int64_t>(Vorn::Json::parse(reply)["data"]["id"]));
        const std::string info = m_host->callAsAnotherClient(R"(TaskQueue getTaskRunInfo {"taskID":)" + id + "}");
        EXPECT_NE(info.find(R"("taskID":)" + id), std::string::npos) << info;
    };
    const auto raise = [&](std::size_t bytes) {
        return [&, bytes](const std::string&) {
            return m_host->callAsAnotherClient(
                R"(PlatformEvents raiseEvent {"eventName":"fixture.raised","event":{"pad":")" + pad(bytes) + "\"}}");
        };
    };
    const auto hookCalledWith = [&](std::size_t before, std::size_t atLeast) {
        EXPECT_TRUE(Vorn::Test::waitFor(
            [&] {
                const std::vector<std::size_t> calls = hookCalls();
                return std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(std::min(before, calls.size())),
                                   calls.end(), [&](std::size_t size) { return size >= atLeast; });
            },
            60s))
            << "the PHP handler was not called";
    };
    const std::string command =
        R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"nobody","params":)" +
        VornPlatform::Test::jsonText(64 * kKiB) +
        R"(,"keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":"MessagingClient",)"
        R"("operation":"testCallback","params":null},"clientAvailableTimeout":600})";

    struct Row {
        std::string name;
        std::function<std::string(const std::string& phase)> call;
        /// What shows it took effect, with the budget held; given its reply and what was there before.
        std::function<void(const std::string& reply, std::size_t hookCallsBefore)> tookEffect;
    };
    const std::vector<Row> rows = {
        {"TaskQueue addTask, params of 100 KiB", addTask(100 * kKiB),
         [&](const std::string& reply, std::size_t) { taskExists(reply); }},
        {"TaskQueue addTask, params of 2 MiB", addTask(2 * kMiB),
         [&](const std::string& reply, std::size_t) { taskExists(reply); }},
        // The test's subscriber takes frames of at most 1 MiB (python3-websockets' default).
        {"Messages send, params of 512 KiB",
         [&](const std::string& phase) {
             return m_host->callAsAnotherClient(R"(Messages send {"topic":"fixture.news","params":{"row":")" + phase +
                                                R"(","pad":")" + pad(512 * kKiB) + "\"}}");
         },
         [&](const std::string&, std::size_t) {
             EXPECT_TRUE(subscriber.waitForOutput(R"("row":"held")", 60s)) << "the subscriber got no message";
         }},
        {"Messages sendCommand, params of 64 KiB",
         [&](const std::string&) { return m_host->callAsAnotherClient(command); }, nullptr},
        {"PlatformEvents raiseEvent of 100 KiB, a handler", raise(100 * kKiB),
         [&](const std::string&, std::size_t before) { hookCalledWith(before, 100 * kKiB); }},
        {"PlatformEvents raiseEvent of 2 MiB, a handler", raise(2 * kMiB),
         [&](const std::string&, std::size_t before) { hookCalledWith(before, 2 * kMiB); }},
        {"DataStore commit of 3,400 keys, a C++ plug-in's and a PHP handler",
         [&](const std::string& phase) {
             if (phase == "held") {
                 attach("DataStore.change", keptHandler("commitSeen"));
             }
             return commitMany(phase);
         },
         [&](const std::string&, std::size_t before) {
             hookCalledWith(before, 3400 * 20);
             EXPECT_TRUE(Vorn::Test::waitFor([&] { return memCacheHas("commitSeen"); }, 60s))
                 << "the C++ plug-in's handler was not called";
         }},
        {"DataStore setKey of 2 MiB, then commit", setKeyInTransaction, nullptr},
        {"MemCache setKey of 2 MiB",
         [&](const std::string& phase) {
             return m_host->callAsAnotherClient(R"(MemCache setKey {"key":"mem.)" + phase + R"(","value":")" +
                                                pad(2 * kMiB) + "\"}");
         },
         [&](const std::string&, std::size_t) { EXPECT_TRUE(memCacheHas("mem.held")); }},
        {"a C++ plug-in's operation calling with 2 MiB of params",
         [&](const std::string& phase) {
             return m_host->callAsAnotherClient(relayed("Good call", R"(MemCache setKey {"key":"relayed.)" + phase +
                                                                         R"(","value":")" + pad(2 * kMiB) + "\"}"));
         },
         [&](const std::string&, std::size_t) { EXPECT_TRUE(memCacheHas("relayed.held")); }},
        {"a request of 2 MiB of malformed UTF-8",
         [&](const std::string&) { return m_host->callAsAnotherClient(std::string(2 * kMiB, '\xff') + " op {}"); },
         nullptr},
    };

    // As they are answered with the budget empty.
    std::vector<std::string> empty;
    for (const Row& row : rows) {
        empty.push_back(row.call("empty"));
        EXPECT_NE(empty.back(), "(none)") << row.name;
    }
    HeldPart held(*this);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        SCOPED_TRACE(rows[n].name);
        held.expectHeld();
        const std::size_t before = hookCalls().size();
        const std::string reply = rows[n].call("held");
        std::cout << "[ measured ] " << rows[n].name << ": " << replyOutcome(reply).substr(0, 200) << "\n";
        EXPECT_EQ(replyOutcome(reply), replyOutcome(empty[n])) << reply.substr(0, 300);
        if (rows[n].tookEffect && replyOutcome(reply) == replyOutcome(empty[n])) {
            rows[n].tookEffect(reply, before);
        }
    }
    subscriber.signal(SIGTERM);
}

TEST_F(OnlyRepliesCountHostTest, ATasksLargeReadsAnotherClientsWritesAndClientsThatLeaveShareWhatIsLeftOfThePart)
{
    const int pid = m_host->process().pid();
    // A client's task named with 15 MiB of control bytes: the task list is some 90 MiB of JSON.
    Vorn::Test::LineClient owner(m_host->rpcPort);
    ASSERT_TRUE(owner.readLine(60s).has_value());
    const auto ask = [&](const std::string& line) {
        return owner.send(line + "\n") ? owner.readLine(300s).value_or("(none)") : "(none)";
    };
    ASSERT_EQ(replyOutcome(ask(R"(TaskQueue addQueue {"name":"named"})")), "ok");
    ASSERT_EQ(replyOutcome(ask(R"(TaskQueue addTask {"queue":"named","name":")" + std::string(15 * kMiB, '\x01') +
                               R"(","runOperation":{"service":"MemCache","operation":"isKeySet","params":{"key":"k"}},)"
                               R"("finishedOperation":null,"options":{},"delay":3600000})")),
              "ok");
    // What one whole read of the list costs the host: the measure the reads of clients that leave are
    // held to.
    const double beforeRead = Vorn::Test::processorSeconds(pid);
    const std::string whole = m_host->callAsAnotherClient("TaskQueue getInfo {}", 300s);
    const double wholeRead = Vorn::Test::processorSeconds(pid) - beforeRead;
    ASSERT_GT(whole.size(), 90 * kMiB) << whole.substr(0, 300);

    Vorn::Test::ChildProcess subscriber(
        {"/usr/bin/python3",
         (fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "Messaging" / "scripts" / "broker_client.py").string(), "subscribe",
         std::to_string(m_brokerPort), "fixture.news", "[]", "100000"});
    ASSERT_TRUE(subscriber.waitForOutput("subscribed", 60s)) << subscriber.out();
    const long idle = residentMib(pid);
    if (!Vorn::Test::restartResidentPeak(pid)) {
        GTEST_SKIP() << "this kernel cannot restart the host's peak resident size (/proc/PID/clear_refs)";
    }

    // Half the outside clients' part held by four slow readers, the rest room for the reads below: the
    // task's, which reads the list over and over as its client, and those of clients that leave.
    HeldPart held(*this, 4);
    held.expectHeld();
    ASSERT_EQ(replyOutcome(ask(R"(TaskQueue addQueue {"name":"readers"})")), "ok");
    ASSERT_EQ(
        replyOutcome(ask(R"(TaskQueue addTask {"queue":"readers","name":"reader","runOperation":)"
                         R"({"service":"TaskQueue","operation":"getInfo","params":null},"finishedOperation":null,)"
                         R"("options":{"tag":9,"executionPlan":{"repeatAfter":10}}})")),
        "ok");
    // When the reader's run under way began, "0" while none is.
    const auto readStarted = [&] {
        const Vorn::Variant reply = Vorn::Json::parse(ask(R"(TaskQueue getTasksByTag {"tag":9,"states":2})"));
        const Vorn::Variant* runs = reply.isMap() ? reply.find("data") : nullptr;
        return runs != nullptr && runs->isVector() && runs->size() > 0 ? (*runs)[0]["started"].toJson()
                                                                       : std::string("0");
    };
    const auto taskReads = [&] { return Vorn::Test::waitFor([&] { return readStarted() != "0"; }, 300s); };
    std::string firstRead;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return (firstRead = readStarted()) != "0"; }, 300s))
        << "the task does not read";

    // Each of another client's writes, made while the task reads, is answered and takes effect; then a
    // client asks the list and leaves once the host has read its request, while the task reads.
    struct Row {
        std::string name;
        std::function<std::string()> call;
        std::function<void(const std::string& reply)> tookEffect;
    };
    const std::vector<Row> rows = {
        {"TaskQueue addTask, params of 2 MiB",
         [&] {
             return m_host->callAsAnotherClient(
                 R"(TaskQueue addTask {"queue":"named","name":"later","runOperation":{"service":"MemCache",)"
                 R"("operation":"isKeySet","params":{"key":"k","pad":")" +
                 pad(2 * kMiB) + R"("}},"finishedOperation":null,"options":{},"delay":3600000})");
         },
         [&](const std::string& reply) {
             const std::string id = std::to_string(static_cast<int64_t>(Vorn::Json::parse(reply)["data"]["id"]));
             const std::string info = m_host->callAsAnotherClient(R"(TaskQueue getTaskRunInfo {"taskID":)" + id + "}");
             EXPECT_NE(info.find(R"("taskID":)" + id), std::string::npos) << info.substr(0, 300);
         }},
        {"MemCache setKey of 2 MiB",
         [&] {
             return m_host->callAsAnotherClient(R"(MemCache setKey {"key":"written","value":")" + pad(2 * kMiB) +
                                                "\"}");
         },
         [&](const std::string&) { EXPECT_TRUE(memCacheHas("written")); }},
        {"Messages send, params of 512 KiB",
         [&] {
             return m_host->callAsAnotherClient(R"(Messages send {"topic":"fixture.news","params":{"row":"beside",)"
                                                R"("pad":")" +
                                                pad(512 * kKiB) + "\"}}");
         },
         [&](const std::string&) {
             EXPECT_TRUE(subscriber.waitForOutput(R"("row":"beside")", 60s)) << "the subscriber got no message";
         }},
    };
    double leftCost = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(taskReads()) << "the task does not read";
        const std::string reply = row.call();
        ASSERT_EQ(replyOutcome(reply), "ok") << reply.substr(0, 300);
        row.tookEffect(reply);

        ASSERT_TRUE(taskReads()) << "the task does not read";
        const double before = Vorn::Test::processorSeconds(pid);
        const unsigned long left = Vorn::Test::askAndReset(m_host->rpcPort, "TaskQueue getInfo {}\n");
        ASSERT_NE(left, 0u) << "the host never read the leaver's request";
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return !Vorn::Test::holdsSocket(pid, left); }))
            << "the host still holds the connection of a client that left";
        leftCost += Vorn::Test::processorSeconds(pid) - before;
    }
    // The task's first read ends and it reads again: the room left is its, whatever the others did.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return readStarted() != "0" && readStarted() != firstRead; }, 300s))
        << "the task's read never ended";
    const long peak = static_cast<long>(Vorn::Test::residentPeakBytes(pid) / kMiB);
    std::cout << "[ measured ] a whole read of the list: " << wholeRead * 1000
              << " ms of processor; three reads left: " << leftCost * 1000
              << " ms with the task's beside them; host VmRSS " << idle << " MiB idle, at most " << peak << " MiB (+"
              << peak - idle << ")\n";
    // The reads of those who left were given up (each would cost what a whole read does), not made for
    // nobody: the host's processor while they were under way is the task's reading beside them.
    EXPECT_LT(2 * leftCost, 3 * wholeRead) << "the host made the list for clients that had gone";
    // The clients' part (512 MiB) with what passes on its way: a quarter more.
    constexpr long kHeldAtMostMib = static_cast<long>(VornPlatform::Api::RpcServer::defaultReplyBudget / kMiB) * 5 / 4;
    EXPECT_LT(peak - idle, kHeldAtMostMib);
    subscriber.signal(SIGTERM);
}

class TaskRepliesHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the host's resident memory is what this measures, and under a sanitizer it counts the "
                        "sanitizer's shadow and the freed memory it keeps back";
#endif
        ASSERT_TRUE(boot({"plugin_good"}).booted());
        // Two tasks due in an hour, each named with 15 MiB of control bytes (90 MiB of JSON), tagged 7:
        // one from each of two clients, as a client's part of what the tasks of the bus keep is 16 MiB.
        ASSERT_EQ(replyOutcome(m_host->call(R"(TaskQueue addQueue {"name":"held"})")), "ok");
        const std::string add =
            R"(TaskQueue addTask {"queue":"held","name":")" + std::string(15 * kMiB, '\x01') +
            R"(","runOperation":{"service":"MemCache","operation":"isKeySet","params":{"key":"k"}},)"
            R"("finishedOperation":null,"options":{"tag":7},"delay":3600000})";
        for (int client = 0; client < 2; ++client) {
            ASSERT_EQ(replyOutcome(m_host->callAsAnotherClient(add, 300s)), "ok");
        }
    }
};

TEST_F(TaskRepliesHostTest, AClientAloneReadsTheTaskListOverLargeNames)
{
    // Some 180 MiB of JSON, within one client's part (256 MiB): made once, not copied run by run.
    for (const char* line : {R"(TaskQueue getTasksByTag {"tag":7,"states":31})", "TaskQueue getInfo {}"}) {
        const std::string reply = m_host->callAsAnotherClient(line, 300s);
        EXPECT_EQ(replyOutcome(reply), "ok") << line << ": " << reply.substr(0, 300);
        EXPECT_GT(reply.size(), 180 * kMiB) << line;
    }
}

TEST_F(TaskRepliesHostTest, TasksReadingTheTaskListCountTheirRepliesAgainstTheirClientAndHoldNoStop)
{
    const int pid = m_host->process().pid();
    const long idle = residentMib(pid);
    // The kernel keeps the peak: every byte the reads hold is seen, however briefly, without sampling.
    if (!Vorn::Test::restartResidentPeak(pid)) {
        GTEST_SKIP() << "this kernel cannot restart the host's peak resident size (/proc/PID/clear_refs)";
    }
    // A third client's queue of 4 workers, each running a task that reads the task list every 10 ms.
    Vorn::Test::LineClient third(m_host->rpcPort);
    ASSERT_TRUE(third.readLine(60s).has_value());
    const auto ask = [&](const std::string& line) {
        return third.send(line + "\n") ? third.readLine(120s).value_or("(none)") : "(none)";
    };
    ASSERT_EQ(replyOutcome(ask(R"(TaskQueue addQueue {"name":"readers","maxWorkers":4})")), "ok");
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(
            replyOutcome(ask(R"(TaskQueue addTask {"queue":"readers","name":"r)" + std::to_string(n) +
                             R"(","runOperation":{"service":"TaskQueue","operation":"getInfo","params":null},)"
                             R"("finishedOperation":null,"options":{"tag":9,"executionPlan":{"repeatAfter":10}}})")),
            "ok");
    }
    // Runs done, whether their reads were answered or refused for the budget: a task's next run starts
    // as soon as its last has ended (10 ms after), so each start seen beyond a task's first is a run
    // done. Looked at more often than a read of the list takes; a run missed only makes the wait longer.
    std::set<std::string> starts;
    const auto runsDone = [&] {
        const Vorn::Variant reply = Vorn::Json::parse(ask(R"(TaskQueue getTasksByTag {"tag":9,"states":31})"));
        const Vorn::Variant* runs = reply.isMap() ? reply.find("data") : nullptr;
        for (uint64_t i = 0; runs != nullptr && runs->isVector() && i < runs->size(); ++i) {
            const Vorn::Variant& run = (*runs)[static_cast<int>(i)];
            if (const std::string started = run["started"].toJson(); started != "0")
                starts.insert(run["task"]["id"].toJson() + "/" + started);
        }
        return static_cast<long long>(starts.size()) - 4;
    };
    // Two rounds of the four workers: uncounted, the first round alone held some 700 MiB.
    constexpr long long kRuns = 8;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return runsDone() >= kRuns; }, 600s, 100ms)) << "runs done: " << runsDone();
    ASSERT_EQ(replyOutcome(ask(R"(TaskQueue removeQueueAsync {"name":"readers"})")), "ok");
    // Until the removed queue has no run left running or being cancelled.
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return ask(R"(TaskQueue getTasksByTag {"tag":9,"states":6})") == R"({"result":0,"data":[]})"; }, 600s,
        200ms));
    const long peak = static_cast<long>(Vorn::Test::residentPeakBytes(pid) / kMiB);
    const long after = residentMib(pid);
    std::cout << "[ measured ] 4 workers reading the task list every 10 ms, " << kRuns << " runs: host VmRSS " << idle
              << " MiB idle, at most " << peak << " MiB (+" << peak - idle << "), " << after
              << " MiB once the removed queue's runs had ended (+" << after - idle << ")\n";
    // The client's part (256 MiB) with what passes on its way: the clients' 512 MiB and a quarter.
    constexpr long kHeldAtMostMib = static_cast<long>(VornPlatform::Api::RpcServer::defaultReplyBudget / kMiB) * 5 / 4;
    EXPECT_LT(peak - idle, kHeldAtMostMib);
    // The removed queue's runs have ended, their reads given up as they were cancelled: what they held
    // is gone.
    EXPECT_LT(after - idle, 64) << "the removed queue's runs still hold what they read";

    // The stop ends the queue's runs within the tasks' stop limit (10 s shipped).
    const auto stopping = std::chrono::steady_clock::now();
    const Vorn::Test::ChildResult stopped = stopHost();
    const auto took = std::chrono::steady_clock::now() - stopping;
    std::cout << "[ measured ] the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_LT(took, 20s) << "the stop waited for the task list's reads";
}

} // namespace OnlyRepliesCountHost
