#pragma once
// A bus with one built-in test service and the data store's on a running task engine, for the API
// servers' tests.
//   raw     answers the parameter text it received, as a JSON string
//   echo    answers its parsed parameters
//   nothing answers without data
//   refuse  fails with a service error; crash fails with a plain exception
//   gate    waits until `gateTarget` calls are inside it at once and answers whether they were
//   hold    waits until the test calls release() after it began (20 s at most)
//   tap     runs `onTap` (set by the test) on the calling thread, and answers without data

#include "support/CaptureLog.h"
#include "support/TaskEngineParts.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Api/Options.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace VornPlatform::Api::Test {

using namespace std::chrono_literals;

class TestService : public Vorn::Platform::Service {
public:
    TestService()
    {
        setReference("Test");
        addInterface("Test");
        addOperation("raw", [](const std::string& params) {
            return Vorn::Platform::Service::resultSuccessJson(Vorn::Json::_encodeString(params));
        });
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
        // Declared params, read as the platform's services read theirs.
        on("keyed", {Vorn::Platform::Param::text("key")},
           [](const Vorn::Platform::Params& params) { return Vorn::Variant(params.text("key")).toJson(); });
        on("nothing", [] {});
        on("refuse", [](const Vorn::Variant&) -> std::string {
            throw Vorn::Platform::ServiceException("notAllowed", "Not allowed", Vorn::Variant(), {});
        });
        on("crash", [](const Vorn::Variant&) -> std::string { throw std::runtime_error("boom"); });
        on("gate", [this]() -> std::string {
            std::unique_lock lock(m_mutex);
            ++m_inside;
            m_changed.notify_all();
            const bool reached = m_changed.wait_for(lock, 20s, [this] { return m_inside >= gateTarget; });
            return reached ? "true" : "false";
        });
        on("hold", [this] {
            std::unique_lock lock(m_mutex);
            ++m_inside;
            const int releases = m_releases;
            m_changed.wait_for(lock, 20s, [&] { return m_releases != releases; });
        });
        on("tap", [this] {
            if (onTap) {
                onTap();
            }
        });
    }

    int gateTarget = 50;
    std::function<void()> onTap; // set before the call

    void release()
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }
    int inside()
    {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    int m_releases = 0;
};

class ApiFixture : public ::testing::Test, public Vorn::Test::TaskEngineParts<> {
protected:
    void SetUp() override
    {
        engine->start();
        engine->addQueue("platform/services", 10);
        engine->addQueue("platform/apiConnections", 50);
        store = std::make_shared<DataStore::DataStore>(log, *engine, events);
        auto builtIn =
            std::make_shared<Plugins::PluginBuiltIn>(manager.get(), log, std::make_shared<Plugins::LogFilter>());
        builtIn->addService(service);
        builtIn->addService(std::make_shared<DataStore::DataStoreService>(store, log));
        manager->registerPlugin(builtIn);
    }
    void TearDown() override
    {
        stopServers();
        manager->unload(0);
        store.reset();
        engine->stop();
        pool->stop();
    }
    /// Stops what the test started before the bus goes.
    virtual void stopServers() {}

    static Options options(const char* name)
    {
        Options options;
        options.name = name;
        options.localhostOnly = true;
        options.localUserOnly = true;
        options.acceptQueue = "platform/services";
        options.connectionQueue = "platform/apiConnections";
        return options;
    }

    std::shared_ptr<Plugins::Manager> manager = std::make_shared<Plugins::Manager>(log, 0);
    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    std::shared_ptr<DataStore::DataStore> store; // made once its queue runs
};

} // namespace VornPlatform::Api::Test
