// Whole-store reads in the real host at its shipped settings: two API clients fill their parts of
// the store with many small entries, clients read the whole store in a loop, and the store's
// thread spends next to nothing on their reads (its processor time a read is the check) while a
// plug-in's and another client's getKey are answered, correctly; how long they waited on the clock
// is printed, not checked, as a loaded machine stretches it.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/StoreThread.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using VornPlatform::DataStore::DataStore;
using VornPlatform::Test::replyOutcome;

/// The processor time a thread of the process has used (user and system), in clock ticks.
std::optional<long> threadTicks(int pid, const std::string& tid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
    std::string stat;
    if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos)
        return std::nullopt;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    long user = 0;
    long system = 0;
    if (!(rest >> user >> system))
        return std::nullopt;
    return user + system;
}

/// The thread of the process named as the store's thread, or "".
std::string storeThreadOf(int pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == VornPlatform::DataStore::StoreThread::threadName)
            return task.path().filename().string();
    }
    return {};
}

/// A client of its own on the RPC API, greeted.
std::unique_ptr<Vorn::Test::LineClient> connect(int port)
{
    auto client = std::make_unique<Vorn::Test::LineClient>(port);
    return client->readLine().has_value() ? std::move(client) : nullptr;
}

std::string ask(Vorn::Test::LineClient& client, const std::string& line)
{
    return client.send(line + "\n") ? client.readLine(120s).value_or("(none)") : "(none)";
}

class DataStoreReadsHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override { ASSERT_TRUE(boot({"plugin_good"}).booted()); }

    /// Commits batches of `perBatch` entries "NAME.NNNNNNN" = 16 bytes through `client` until its
    /// part of the store is refused; returns how many entries it stored.
    static size_t fill(Vorn::Test::LineClient& client, const std::string& name, size_t perBatch)
    {
        const std::string value(16, 'v');
        size_t stored = 0;
        for (;;) {
            const std::string tx = Vorn::Json::parse(ask(client, "DataStore begin {}"))["data"].toJson();
            std::string batch = "DataStore setKeyBatch {\"tx\":" + tx + ",\"keyValuePairs\":{";
            for (size_t i = 0; i < perBatch; ++i) {
                char key[32];
                std::snprintf(key, sizeof(key), "%s.%07zu", name.c_str(), stored + i);
                batch += std::string(i == 0 ? "" : ",") + "\"" + key + "\":\"" + value + "\"";
            }
            EXPECT_EQ(replyOutcome(ask(client, batch + "}}")), "ok");
            const std::string committed = replyOutcome(ask(client, "DataStore commit {\"tx\":" + tx + "}"));
            if (committed != "ok") {
                EXPECT_NE(committed.find("Too many bytes are stored in the data store"), std::string::npos)
                    << committed;
                EXPECT_EQ(replyOutcome(ask(client, "DataStore rollback {\"tx\":" + tx + "}")), "ok");
                return stored;
            }
            stored += perBatch;
        }
    }
};

TEST_F(DataStoreReadsHostTest, WholeStoreReadsDoNotHoldTheStoresThreadAndGetKeyIsAnsweredMeanwhile)
{
    // Two clients fill their parts, a quarter of the shipped 128 MiB each, with entries of a
    // 16-byte value: the most entries a whole-store read can meet.
    auto first = connect(m_host->rpcPort);
    auto second = connect(m_host->rpcPort);
    ASSERT_TRUE(first && second);
    const size_t stored = fill(*first, "a", 4000) + fill(*second, "b", 4000);
    const int64_t entryBytes = 9 + 16 + DataStore::entryUpkeepBytes;
    ASSERT_GT(static_cast<int64_t>(stored) * entryBytes, DataStore::defaultMaxStoredBytes / 2 - 2 * 4000 * entryBytes);
    ASSERT_EQ(replyOutcome(m_host->call(R"(DataStore begin {})")), "ok");

    const int pid = m_host->process().pid();
    const std::string storeThread = storeThreadOf(pid);
    ASSERT_FALSE(storeThread.empty()) << "no thread of the host is named as the store's";
    const long ticksBefore = threadTicks(pid, storeThread).value_or(-1);

    // Readers read the whole store in a loop, each through its own transaction, taking every reply.
    constexpr int readers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    std::vector<size_t> replyBytes(readers, 0);
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            auto client = connect(m_host->rpcPort);
            if (!client) {
                wrong.fetch_add(1);
                return;
            }
            const std::string tx = Vorn::Json::parse(ask(*client, "DataStore begin {}"))["data"].toJson();
            while (!stop.load()) {
                const std::string reply = ask(*client, "DataStore getKeySubtree {\"tx\":" + tx + ",\"key\":\"\"}");
                // Every read of the unchanged store is the same text, beginning with the first key.
                if (reply.find(R"("a.0000000":"vvvvvvvvvvvvvvvv")") == std::string::npos ||
                    (replyBytes[r] != 0 && reply.size() != replyBytes[r]))
                    wrong.fetch_add(1);
                replyBytes[r] = reply.size();
                reads.fetch_add(1);
            }
        });
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return reads.load() >= readers; }, 300s));

    // While they read, getKey is answered, the plug-in's and another client's: within milliseconds
    // on an idle machine, tens of seconds behind the copies the store's thread made of every value
    // for each read before.
    const std::string getKey = R"(DataStore getKey {"key":"b.0000042"})";
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 10; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const std::string reply = m_host->call(i % 2 == 0 ? VornPlatform::Test::relayed("Good callOwn", getKey)
                                                          : VornPlatform::Test::relayed("Good call", getKey));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        EXPECT_NE(reply.find(R"("vvvvvvvvvvvvvvvv")"), std::string::npos) << reply.substr(0, 200);
    }
    std::unique_ptr<Vorn::Test::LineClient> other = connect(m_host->rpcPort);
    ASSERT_TRUE(other);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(*other, getKey), R"({"result":0,"data":"vvvvvvvvvvvvvvvv"})");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);

    const int readsSeen = reads.load();
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return reads.load() >= readsSeen + 2 * readers; }, 300s));
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    const long ticks = threadTicks(pid, storeThread).value_or(-1) - ticksBefore;
    const double msPerRead = 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                             static_cast<double>(reads.load());
    std::cout << "entries=" << stored << " reads=" << reads.load() << " replyBytes=" << replyBytes[0]
              << " storeThreadMsPerRead=" << msPerRead
              << " slowestGetKeyMs=" << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << std::endl;
    EXPECT_EQ(wrong.load(), 0);
    // The thread's own accesses and idle spins take about a millisecond a read; copying every
    // entry took it hundreds. A getKey waits on that thread only for what it does: its processor
    // time is the check, and the getKeys' wait is printed (before, 34.7 s behind the copies; now
    // tens of milliseconds), as a loaded machine stretches a wait on the clock.
    EXPECT_LT(msPerRead, 20.0);
}

} // namespace
