// Data store commits and their watchers at the stop: a commit still waits for its "DataStore.change"
// watchers, and the store's own thread ends with the platform's stop whoever still holds the store.
#include "../Plugins/PluginsTestSupport.h"
#include "StoreFixture.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Vorn::Platform::Proxy::Events::PlatformDatastoreChanged;
using VornPlatform::DataStore::DataStore;
using VornPlatform::DataStore::Test::subtreeOf;

struct DataStoreStopTest : VornPlatform::DataStore::Test::StoreFixture, ::testing::Test {
    /// A commit of `key` whose watcher holds it until release().
    std::future<void> commitHeldByItsWatcher(const std::string& key)
    {
        watcher = events->on<PlatformDatastoreChanged>("DataStore.change", [this](const PlatformDatastoreChanged&) {
            std::unique_lock lock(mutex);
            watching = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        });
        auto committed = std::async(std::launch::async, [this, key] {
            auto tx = store->begin();
            tx->setKey(key, "v", Vorn::Platform::Caller::inProcess());
            tx->commit();
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return watching; });
        return committed;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    Vorn::Events::Connection watcher;
    std::mutex mutex;
    std::condition_variable changed;
    bool watching = false;
    bool released = false;
};

TEST_F(DataStoreStopTest, TheStoresThreadEndsWhileACommitWaitsForItsWatchersAndTheStoreServesOn)
{
    std::future<void> committed = commitHeldByItsWatcher("k");
    // The commit has not returned: it waits for its watcher, as the change order has it.
    EXPECT_EQ(committed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    store->stop();
    // The store's task left its queue, which the task engine's stop would wait for.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return engine->queue(DataStore::queueName, true)->empty(); }));
    EXPECT_EQ(committed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release();
    committed.get();

    // Later accesses run on their callers' threads, one at a time.
    watcher = {};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([this, i] {
            for (int n = 0; n < 50; ++n) {
                auto tx = store->begin();
                tx->setKey("w." + std::to_string(i) + "." + std::to_string(n), "x",
                           Vorn::Platform::Caller::inProcess());
                tx->commit();
                store->incKey("count", 1);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(store->key("k"), "v");
    EXPECT_EQ(store->key("count"), "200");
    EXPECT_EQ(subtreeOf(*store->begin(), "w").size(), 200u);
}

TEST(DataStoreStopHostTest, ACommitWaitingForASlowWatcherHoldsTheStopOnlyForItsConnection)
{
    // Shipped limits. A watcher of "DataStore.change" that takes 15 s, and a commit over RPC held
    // by it when the stop comes: the API's stop waits its limit for that connection; the store's
    // thread, held with the store by the commit, used to keep the task engine's stop waiting too.
    VornPlatform::Plugins::Test::PluginHost host({"plugin_good"});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    const std::string attached = host.rpc(R"(PlatformEvents attachEventHandler {"eventName":"DataStore.change",)"
                                          R"("handler":{"service":"Good","operation":"sleep","params":{"ms":15000}}})"
                                          "\n");
    ASSERT_NE(attached.find("\"result\":0"), std::string::npos) << attached;

    Vorn::Test::LineClient client(host.rpcPort);
    ASSERT_TRUE(client.readLine().has_value());
    ASSERT_TRUE(client.send("DataStore begin {}\n"));
    std::smatch tx;
    const std::string begun = client.readLine().value_or("");
    ASSERT_TRUE(std::regex_search(begun, tx, std::regex(R"("data":(\d+))"))) << begun;
    ASSERT_TRUE(client.send(R"(DataStore setKey {"tx":)" + tx[1].str() + R"(,"key":"k","value":"v"})" + "\n"));
    ASSERT_NE(client.readLine().value_or("").find("\"result\":0"), std::string::npos);
    ASSERT_TRUE(client.send(R"(DataStore commit {"tx":)" + tx[1].str() + "}\n"));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));

    const auto [result, took, log] = host.stop(*platform, SIGTERM);
    std::printf("[ measured ] stop %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string stop = log.substr(log.find("stopping | version"));
    EXPECT_NE(stop.find("API RPC Server did not stop in time"), std::string::npos) << stop;
    // Nothing after the API's stop waits for that commit again: not the engine for the store's thread.
    EXPECT_EQ(stop.find("Task engine did not stop in time"), std::string::npos) << stop;
    EXPECT_EQ(stop.find("DataStore, "), std::string::npos) << stop;
}

} // namespace
