// The built-in services plug-in: registration of its services, in-process calls and its service
// caller back through the manager.
#include "PluginsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/ServiceProxy.h>
#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace VornPlatform::Plugins;
using namespace VornPlatform::Plugins::Test;

class TestService : public Vorn::Platform::Service {
public:
    TestService(const std::string& reference, const std::string& tag)
    {
        setReference(reference);
        addInterface("Built");
        on("tag", [tag]() { return "\"" + tag + "\""; });
        on("nothing", []() {});
        // Calls another service of the bus through the plug-in's caller.
        on("relay", [this](const Vorn::Variant& params) {
            return plugin().serviceCaller().call(params["service"], params["operation"], "{}").toJson();
        });
    }
};

class PluginBuiltInTest : public ::testing::Test {
protected:
    // Three services are added, and two share the reference "First". The test expects services()
    // to hold two, so the service tagged "duplicate" is dropped and "First" keeps answering
    // "first". All three are added before the plug-in is registered with the manager.
    void SetUp() override
    {
        // The second constructor argument becomes the tag that the "tag" operation returns.
        builtIn->addService(std::make_shared<TestService>("First", "first"));
        builtIn->addService(std::make_shared<TestService>("Second", "second"));
        builtIn->addService(std::make_shared<TestService>("First", "duplicate"));
        manager.registerPlugin(builtIn);
    }
    // Unloads the manager's plug-ins, so the built-in plug-in registered in SetUp does not outlive
    // the test.
    void TearDown() override { manager.unload(0); }

    // Asks "First" to relay a call to service.operation and returns the "data" part of its reply.
    // The params JSON is built by plain concatenation with no escaping, so the names passed in
    // must not contain quotes or backslashes.
    Vorn::Variant relay(const std::string& service, const std::string& operation)
    {
        return manager.serviceProxy("First", true)
            ->callData("relay", "{\"service\":\"" + service + "\",\"operation\":\"" + operation + "\"}");
    }

    // The members are initialised in declaration order. The log must exist before the manager that
    // takes it, and the manager before the plug-in that gets its address.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    Manager manager{log, 0};
    std::shared_ptr<PluginBuiltIn> builtIn = std::make_shared<PluginBuiltIn>(&manager, log, nullptr);
};

TEST_F(PluginBuiltInTest, RegistersEveryServiceOnceUnderItsName)
{
    EXPECT_EQ(builtIn->name(), "VORN Platform Built-in Services");
    EXPECT_EQ(log->startingWith("Plugin registered | name=VORN Platform Built-in Services").size(), 1u);
    ASSERT_EQ(builtIn->services().size(), 2u);
    EXPECT_EQ(builtIn->services()[0]->reference(), "First");
    EXPECT_EQ(builtIn->services()[1]->interfaces(), std::vector<std::string>{"Built"});
    // The first service filed under a reference keeps it; the answer is parsed, not JSON text.
    const Vorn::Variant envelope = manager.serviceProxy("First", true)->call("tag", "{}");
    ASSERT_TRUE(envelope.isMap());
    EXPECT_EQ(envelope["data"], Vorn::Variant("first"));
    EXPECT_EQ(manager.serviceProxy("Second", true)->callData("tag", "{}"), Vorn::Variant("second"));
}

TEST_F(PluginBuiltInTest, ServicesCallTheBusThroughTheManager)
{
    // The call goes from the test to First.relay, then through the plug-in's caller and the
    // manager, to Second.tag, and "second" comes back as data.
    EXPECT_EQ(relay("Second", "tag"), Vorn::Variant("second"));
    // A reply without "data" gives the calling service null.
    EXPECT_TRUE(relay("Second", "nothing").isNull());
    // An unknown reference reached through relay surfaces as a ServiceException whose errorRef is
    // "internalServerError".
    try {
        relay("Nope", "tag");
        FAIL() << "no exception";
    } catch (const Vorn::Platform::ServiceException& error) {
        EXPECT_STREQ(error.what(), "Service not found | reference=Nope");
        EXPECT_EQ(error.errorRef(), "internalServerError");
    }
    // Calling the plug-in directly with an unknown reference gives the same message as going
    // through the manager.
    EXPECT_EQ(Vorn::Test::messageOf([&] { builtIn->call("Nope", "tag", "{}"); }), "Service not found | reference=Nope");
    // An operation the service does not offer is the service's own error.
    EXPECT_EQ(Vorn::Test::messageOf([&] { manager.serviceProxy("First", true)->call("missing", "{}"); }),
              "Unknown operation | First.missing");
}

} // namespace

namespace {

// A startable built-in service whose start waits until the test lets it finish.
class GatedStart : public VornPlatform::Plugins::StartableBuiltInService {
public:
    // "Gated" offers one operation, ping. It can only succeed once startService has finished.
    GatedStart()
    {
        setReference("Gated");
        on("ping", []() { return std::string("\"pong\""); });
    }
    // The flag is set under the mutex before notifying, so a waiter that is about to check the
    // predicate cannot miss the release.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Atomic because the starter thread writes it and the test thread polls it.
    std::atomic<bool> starting{false};

protected:
    void onStartService() override
    {
        // Set before blocking, so the test knows the start is under way and not yet done.
        starting = true;
        std::unique_lock lock(m_mutex);
        // The predicate form copes with spurious wakeups and with a release that comes before the
        // wait begins.
        m_changed.wait(lock, [this] { return m_released; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

} // namespace

TEST(StartableBuiltInServiceTest, OperationsAreRefusedUntilTheStartHasFinished)
{
    auto service = std::make_shared<GatedStart>();
    std::thread starter([&] { service->startService(); });
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return service->starting.load(); }));
    // While onStartService is still blocked, an operation call is refused with NotStartedException
    // rather than being run.
    EXPECT_THROW(service->call("ping", "{}"), Vorn::Platform::NotStartedException);
    EXPECT_FALSE(service->isServiceStarted());
    service->release();
    // The join makes sure startService has returned before the started state is checked.
    starter.join();
    EXPECT_TRUE(service->isServiceStarted());
    EXPECT_NE(service->call("ping", "{}").toJson().find("pong"), std::string::npos);
}
