// Reads of the task engine's views in the real host at its shipped settings, while a client keeps
// two tasks whose names are 15 MiB waiting in a queue: two clients read TaskQueue getInfo in a
// loop, and meanwhile a new client connects and reads the data store, a plug-in asks the engine and
// a plug-in's repeating task goes on running. Each new API connection is a task of the engine, so
// a read that built its reply under the engine's lock held them all up for tens of seconds.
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
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using VornPlatform::Test::relayed;
using VornPlatform::Test::replyOutcome;

/// A client of its own on the RPC API, greeted.
std::unique_ptr<Vorn::Test::LineClient> connect(int port)
{
    auto client = std::make_unique<Vorn::Test::LineClient>(port);
    return client->readLine(120s).has_value() ? std::move(client) : nullptr;
}

std::string ask(Vorn::Test::LineClient& client, const std::string& line)
{
    return client.send(line + "\n") ? client.readLine(180s).value_or("(none)") : "(none)";
}

long long msOf(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class TasksReadsHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override { ASSERT_TRUE(boot({"plugin_good"}).booted()); }
};

TEST_F(TasksReadsHostTest, GetInfoOfLargeTasksHoldsUpNeitherNewClientsNorPlugins)
{
    ASSERT_EQ(
        VornPlatform::Test::commitThrough([&](const std::string& line) { return m_host->call(line); }, "t.k", "kept"),
        "ok");
    // Two tasks due in an hour, each named with 15 MiB, wait in a queue of the bus: one from each of
    // two clients, as a client's part of what the tasks of the bus keep is 16 MiB.
    ASSERT_EQ(replyOutcome(m_host->call(R"(TaskQueue addQueue {"name":"held"})")), "ok");
    const std::string target = R"({"service":"MemCache","operation":"isKeySet","params":{"key":"k"}})";
    const std::string name(15u << 20, 'n');
    const std::string addHeld = R"(TaskQueue addTask {"queue":"held","name":")" + name + R"(","runOperation":)" +
                                target + R"(,"finishedOperation":null,"options":{},"delay":3600000})";
    ASSERT_EQ(replyOutcome(m_host->call(addHeld, 300s)), "ok");
    auto adding = connect(m_host->rpcPort);
    ASSERT_TRUE(adding);
    ASSERT_EQ(replyOutcome(ask(*adding, addHeld)), "ok");
    // A plug-in's work on the engine: a task of its own repeating every 100 ms, tagged so that its
    // latest run can be asked for alone.
    ASSERT_EQ(replyOutcome(m_host->call(relayed("Good call", R"(TaskQueue addQueue {"name":"beat"})"))), "ok");
    ASSERT_EQ(
        replyOutcome(m_host->call(relayed(
            "Good call", R"(TaskQueue addTask {"queue":"beat","name":"beat","runOperation":)" + target +
                             R"(,"finishedOperation":null,"options":{"tag":7,"executionPlan":{"repeatAfter":100}}})"))),
        "ok");

    // Two clients read the engine's view in a loop, taking every reply of some 30 MiB.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            auto client = connect(m_host->rpcPort);
            if (!client) {
                wrong.fetch_add(1);
                return;
            }
            while (!stop.load()) {
                const std::string reply = ask(*client, "TaskQueue getInfo {}");
                if (reply.size() < 2 * name.size() || reply.find(R"("name":"nnnn)") == std::string::npos)
                    wrong.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    // The starts of the plug-in's task's runs, each with when it was first seen, by asking for its
    // latest run now and then.
    std::mutex startsMutex;
    std::map<int64_t, std::chrono::steady_clock::time_point> starts;
    std::thread watcher([&] {
        auto client = connect(m_host->rpcPort);
        while (client && !stop.load()) {
            const Vorn::Variant runs =
                Vorn::Json::parse(ask(*client, R"(TaskQueue getTasksByTag {"tag":7,"states":31})"))["data"];
            if (runs.isVector() && runs.size() == 1 && static_cast<int64_t>(runs[0]["started"]) != 0) {
                std::lock_guard lock(startsMutex);
                starts.emplace(static_cast<int64_t>(runs[0]["started"]), std::chrono::steady_clock::now());
            }
        }
    });
    const auto stopAll = [&] {
        stop.store(true);
        for (auto& thread : readers)
            thread.join();
        watcher.join();
    };
    if (!Vorn::Test::waitFor([&] { return reads.load() >= 2; }, 300s)) {
        stopAll();
        FAIL() << "getInfo was not answered";
    }
    // While they read, a new client connects and reads the data store, and the plug-in asks the
    // engine: each within milliseconds on an idle machine; behind the reads' lock, tens of seconds.
    const auto began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration slowestGetKey{};
    std::chrono::steady_clock::duration slowestPlugin{};
    for (int i = 0; i < 3; ++i) {
        auto asked = std::chrono::steady_clock::now();
        auto client = connect(m_host->rpcPort);
        ASSERT_TRUE(client);
        EXPECT_EQ(ask(*client, R"(DataStore getKey {"key":"t.k"})"), R"({"result":0,"data":"kept"})");
        slowestGetKey = std::max(slowestGetKey, std::chrono::steady_clock::now() - asked);
        asked = std::chrono::steady_clock::now();
        const std::string exists = m_host->call(relayed("Good call", R"(TaskQueue queueExists {"name":"held"})"));
        EXPECT_NE(exists.find("true"), std::string::npos) << exists;
        slowestPlugin = std::max(slowestPlugin, std::chrono::steady_clock::now() - asked);
    }
    const int readsSeen = reads.load();
    // The loop went on meanwhile: a read or two more, and (reads made once are quick) long enough for
    // the plug-in's task to run twice more.
    const auto runsSinceBegan = [&] {
        std::lock_guard lock(startsMutex);
        return std::count_if(starts.begin(), starts.end(), [&](const auto& start) { return start.second >= began; });
    };
    const bool readOn =
        Vorn::Test::waitFor([&] { return reads.load() >= readsSeen + 2 && runsSinceBegan() >= 2; }, 300s);
    const auto window = std::chrono::steady_clock::now() - began;
    stopAll();
    // The runs of the plug-in's task seen while the loop went on, and the longest time in which none
    // was.
    size_t ticks = 0;
    auto last = began;
    std::chrono::steady_clock::duration longestPause{};
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (const auto& [started, at] : starts)
        seen.push_back(at);
    std::sort(seen.begin(), seen.end());
    for (const auto at : seen) {
        if (at < began)
            continue;
        ++ticks;
        longestPause = std::max(longestPause, at - last);
        last = at;
    }
    longestPause = std::max(longestPause, began + window - last);
    std::cout << "getInfoReads=" << reads.load() << " slowestNewClientGetKeyMs=" << msOf(slowestGetKey)
              << " slowestPluginCallMs=" << msOf(slowestPlugin) << " windowMs=" << msOf(window)
              << " pluginTaskRunsSeen=" << ticks << " longestPauseWithoutARunMs=" << msOf(longestPause) << std::endl;
    EXPECT_TRUE(readOn);
    EXPECT_EQ(wrong.load(), 0);
    // A loaded two-core machine stretches these to hundreds of milliseconds; behind the lock they
    // took seconds to tens of seconds.
    EXPECT_LT(slowestGetKey, 3s);
    EXPECT_LT(slowestPlugin, 3s);
    // The plug-in's task ran on, its runs 100 ms apart; behind the lock it stopped for the whole loop.
    EXPECT_GE(ticks, 2u);
    EXPECT_LT(longestPause, 15s);
}

} // namespace
