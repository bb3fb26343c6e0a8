#pragma once
// A data store on a running task engine and a service bus with the built-in data-store and
// platform-events services, as the host puts them together, for the tests of both.

#include "support/CaptureLog.h"
#include "support/TaskEngineParts.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/DataStore/Transaction.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/ServiceCaller.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace VornPlatform::DataStore::Test {

/// The key and the keys below it as the transaction sees them now. The walk is checked as it goes:
/// each key once, in ascending order (a map alone would hide a key walked twice or out of order).
inline std::map<std::string, std::string> subtreeOf(Transaction& tx, const std::string& prefix)
{
    std::map<std::string, std::string> entries;
    std::string last;
    tx.subtree(prefix).forEach([&](std::string_view key, const std::string& value) {
        EXPECT_TRUE(entries.empty() || last < key)
            << "the walk gave \"" << key << "\" after \"" << last << "\": twice or out of order";
        last = key;
        entries.emplace(std::string(key), value);
    });
    return entries;
}

/// The task engine, started with the data store's queue.
struct Engine : Vorn::Test::TaskEngineParts<> {
    Engine()
    {
        engine->start();
        engine->addQueue(DataStore::queueName, 4);
    }
    ~Engine() { engine->stop(); }
};

/// The store alone.
struct StoreFixture : Engine {
    std::shared_ptr<DataStore> store = std::make_shared<DataStore>(log, *engine, events);
};

/// The store behind its services on a bus; `caller` is how a built-in service calls the bus.
struct BusFixture : StoreFixture {
    explicit BusFixture(std::vector<std::shared_ptr<Vorn::Platform::Service>> extra = {},
                        std::chrono::milliseconds idleLimit = DataStoreService::defaultIdleLimit,
                        std::shared_ptr<Vorn::TimeSource> time = nullptr,
                        const std::function<void(BusFixture&)>& addMore = {})
    {
        service = std::make_shared<DataStoreService>(store, log, idleLimit, std::move(time));
        builtIn->addService(std::make_shared<VornPlatform::Events::PlatformEventsService>(events));
        builtIn->addService(service);
        for (auto& other : extra)
            builtIn->addService(std::move(other));
        if (addMore)
            addMore(*this);
        manager->registerPlugin(builtIn);
    }
    ~BusFixture() { manager->unload(0); }

    std::shared_ptr<Plugins::Manager> manager = std::make_shared<Plugins::Manager>(log, 0);
    std::shared_ptr<Plugins::PluginBuiltIn> builtIn =
        std::make_shared<Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
    std::shared_ptr<DataStoreService> service;
    Plugins::ServiceCaller caller{manager.get()};
    std::shared_ptr<Vorn::Platform::Proxy::DataStore::Proxy> proxy =
        std::make_shared<Vorn::Platform::Proxy::DataStore::Proxy>(caller, "DataStore");
};

} // namespace VornPlatform::DataStore::Test
