// Startable services: the gate while stopped, start and stop with the settings handler, the
// settings filter, stops that wait for running operations, and the conditional start.
#include "support/CaptureLog.h"
#include "support/RecordingCaller.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Exception.h>
#include <Vorn/Platform/ConditionalStartableService.h>
#include <Vorn/Platform/NotStartedException.h>
#include <Vorn/Platform/Proxy/DataStore/Proxy.h>
#include <Vorn/Platform/StartableService.h>

#include <future>
#include <latch>
#include <semaphore>

using namespace Vorn;
using namespace Vorn::Platform;
using Vorn::Test::messageOf;
using Strings = std::vector<std::string>;

namespace {

// Test double for a conditional startable service. Its overridden hooks record stops and settings
// changes, can be made to fail on start, and answer canStart from a flag, while the "block"
// operation holds a caller inside the service until the test lets it go.
class Mailer : public ConditionalStartableService {
public:
    // With `settings` false, starting attaches no DataStore.change handler, as the
    // settings-handler test shows with its second service.
    explicit Mailer(bool settings = true)
    {
        setReference("Mailer");
        serviceConfig().startAfter = {"DataStore"};
        enableServiceSettings(settings);
        on("send", [] {});
        // Releasing m_entered first tells the test the operation is now running; waiting on
        // m_release then keeps it running until the test releases it, one permit per blocked call.
        on("block", [this] {
            m_entered.release();
            m_release.acquire();
        });
    }

    // Set to true, onStartService throws, so startService reports "no mail server" and the service
    // stays stopped.
    bool m_failStart = false;
    // The only input to canStart; the proxy argument is ignored.
    bool m_mayStart = true;
    // One JSON text per settings change delivered, so its size counts the deliveries that reached
    // the hook.
    std::vector<std::string> m_settings;
    // Counts onStopService calls, which lets the tests tell a real stop from a refused or
    // still-waiting one.
    int m_stops = 0;
    // Both semaphores start at zero, so each acquire waits for a matching release; the tests never
    // have more than two pending.
    std::counting_semaphore<8> m_entered{0};
    std::counting_semaphore<8> m_release{0};
    using StartableService::dataStore;

private:
    void onStartService() override
    {
        // The thrown message comes back as the outcome of the start operation.
        if (m_failStart)
            throw GenericException("no mail server");
    }
    void onStopService() override { ++m_stops; }
    void onServiceSettingsChanged(const Variant& settings) override { m_settings.push_back(settings.toJson()); }
    bool canStart(Vorn::Platform::Proxy::DataStore::Proxy&) override { return m_mayStart; }
};

// Fixture: a recording plug-in with a capture log registered as ILog, a caller answering
// attachEventHandler with connection 3 and anything else with an empty Variant, and one Mailer
// added to the plug-in.
struct StartableServiceTest : ::testing::Test {
    StartableServiceTest()
    {
        plugin.serviceLocator().add<Log::ILog>(log);
        plugin.caller.answer([](const std::string& operation, const Variant&) {
            // The connection id 3 given here is the one stopService later sends back to
            // detachEventHandler, as the string "3".
            return operation == "attachEventHandler" ? Json::parse(R"({"connectionID":3})") : Variant();
        });
        mailer->_onAddedToPlugin(plugin);
    }
    // Turns every outcome into one string for table comparisons: a string reply as itself, any
    // other reply as JSON, a ServiceException as its error reference and any other exception as
    // its what() text.
    std::string call(const std::string& operation, const std::string& params = "{}")
    {
        try {
            const Variant reply = mailer->call(operation, params);
            return reply.isString() ? std::string(reply.string()) : reply.toJson();
        } catch (const ServiceException& e) {
            return e.errorRef();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    Platform::Test::RecordingPlugin plugin;
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    std::shared_ptr<Mailer> mailer = std::make_shared<Mailer>();
};

// While stopped, only getServiceConfig and canStart are answered; every other operation, even an
// unknown one, gets serviceNotStarted. Once started, the same table gets real answers, and an
// unknown operation gives the outcome "Mailer".
TEST_F(StartableServiceTest, StoppedServiceAnswersOnlyItsStartOperations)
{
    struct Case {
        const char* operation;
        const char* stopped;
        const char* started;
    };
    const Case cases[] = {
        {"getServiceConfig", R"({"result":0,"data":{"startAfter":["DataStore"],"startBefore":[]}})",
         R"({"result":0,"data":{"startAfter":["DataStore"],"startBefore":[]}})"},
        {"canStart", R"({"result":0,"data":true})", R"({"result":0,"data":true})"},
        {"send", "serviceNotStarted", R"({"result":0})"},
        {"onDataStoreChanged", "serviceNotStarted", R"({"result":0})"},
        {"noSuchOperation", "serviceNotStarted", "Mailer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The same params go to every operation; the empty affectedKeys array gives
        // onDataStoreChanged a valid event, so its only refusal comes from the stopped state.
        EXPECT_EQ(call(c.operation, R"({"event":{"affectedKeys":[]}})"), c.stopped);
    }
    // Stopping a stopped service is refused and does not run onStopService: m_stops is 1 after the
    // single real stop.
    EXPECT_EQ(call("stopService"), "serviceNotStarted");
    EXPECT_EQ(call("startService"), R"({"result":0})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(call(c.operation, R"({"event":{"affectedKeys":[]}})"), c.started);
    }
    // A direct call to a started service does not throw; messageOf gives "no exception" when the
    // lambda returns normally.
    EXPECT_EQ(messageOf([&] { mailer->call("send", "{}"); }), "no exception");
    EXPECT_EQ(call("stopService"), R"({"result":0})");
    EXPECT_EQ(call("send"), "serviceNotStarted");
    EXPECT_EQ(mailer->m_stops, 1);
}

// Starting sets the data store proxy and records exactly one call, which attaches
// onDataStoreChanged as the handler for DataStore.change.
TEST_F(StartableServiceTest, StartAttachesTheSettingsHandlerAndStopDetachesIt)
{
    call("startService");
    EXPECT_NE(mailer->dataStore(), nullptr);
    EXPECT_EQ(
        plugin.caller.take(),
        (Strings{
            R"(PlatformEvents.attachEventHandler {"eventName":"DataStore.change","handler":{"service":"Mailer","operation":"onDataStoreChanged","params":null}})"}));
    // A second start replaces the handler.
    call("startService");
    // take() empties the record, so this size counts only what the second start sent.
    EXPECT_EQ(plugin.caller.take().size(), 2u);
    call("stopService");
    EXPECT_EQ(plugin.caller.take(), (Strings{R"(PlatformEvents.detachEventHandler {"connectionID":"3"})"}));

    // Without settings no handler is attached.
    auto quiet = std::make_shared<Mailer>(false);
    quiet->_onAddedToPlugin(plugin);
    quiet->startService();
    EXPECT_TRUE(quiet->isStarted());
    EXPECT_TRUE(plugin.caller.take().empty());
}

TEST_F(StartableServiceTest, AFailedStartLeavesTheServiceStopped)
{
    mailer->m_failStart = true;
    EXPECT_EQ(call("startService"), "no mail server");
    EXPECT_FALSE(mailer->isStarted());
    mailer->m_failStart = false;
    // From now on every call through the caller throws, so the start fails on attaching the
    // handler, after onStartService has succeeded, and still leaves the service stopped.
    plugin.caller.answer([](const std::string&, const Variant&) -> Variant { throw GenericException("bus down"); });
    EXPECT_EQ(call("startService"), "bus down");
    EXPECT_FALSE(mailer->isStarted());
    EXPECT_EQ(call("send"), "serviceNotStarted");
}

// Of the four keys, only the service's own subkey and the Platform subkey pass.
// "services.Mailers.x" only shares a prefix, and "services.Mailer" alone has no subkey. The events
// with no matching key or a null key list never reach onServiceSettingsChanged.
TEST_F(StartableServiceTest, OnlyOwnAndPlatformSettingsArePassedOn)
{
    call("startService");
    call(
        "onDataStoreChanged",
        R"({"event":{"affectedKeys":["services.Mailer.host","services.Platform.language","services.Mailers.x","services.Mailer"]},"params":null})");
    call("onDataStoreChanged", R"({"event":{"affectedKeys":["other.key"]},"params":null})");
    call("onDataStoreChanged", R"({"event":{"affectedKeys":null},"params":null})");
    ASSERT_EQ(mailer->m_settings.size(), 1u);
    // Each passed key maps to true in the object handed to the hook.
    const Variant settings = Json::parse(mailer->m_settings[0]);
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings["services.Mailer.host"], Variant(true));
    EXPECT_EQ(settings["services.Platform.language"], Variant(true));
    // An event without affectedKeys, or with a string in its place, is not answered with success.
    EXPECT_NE(call("onDataStoreChanged", R"({"params":null})"), R"({"result":0})");
    EXPECT_NE(call("onDataStoreChanged", R"({"event":{"affectedKeys":"k"}})"), R"({"result":0})");
}

TEST_F(StartableServiceTest, ConcurrentStopsWaitForRunningOperations)
{
    call("startService");
    auto first = std::async(std::launch::async, [&] { return call("block"); });
    auto second = std::async(std::launch::async, [&] { return call("block"); });
    // Both operations are inside "block" before the stop begins, so the stop has two running
    // operations to wait for.
    mailer->m_entered.acquire();
    mailer->m_entered.acquire();
    auto stopA = std::async(std::launch::async, [&] { return call("stopService"); });
    // Refused at once while stopping, while the stop waits.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return call("send") == "serviceNotStarted"; }));
    // This stop bypasses the operation dispatch and calls stopService directly on the object.
    auto stopB = std::async(std::launch::async, [&] {
        mailer->stopService();
        return std::string("direct");
    });
    // A timeout here only shows that both stoppers are still waiting while the two operations run.
    EXPECT_EQ(stopA.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(stopB.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // A direct stopper is no running operation: with one operation left the stop still waits.
    mailer->m_release.release(1);
    const auto ready = [](std::future<std::string>& f) {
        return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return ready(first) || ready(second); }));
    // Which operation ends first is not fixed, so the test reads whichever future is ready. get()
    // leaves that future invalid, which is why each future is checked with valid() below.
    const std::string firstDone = ready(first) ? first.get() : second.get();
    EXPECT_EQ(firstDone, R"({"result":0})");
    EXPECT_EQ(stopA.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // With one operation still blocked, onStopService has not run yet.
    EXPECT_EQ(mailer->m_stops, 0);
    mailer->m_release.release(1);
    if (first.valid()) {
        EXPECT_EQ(first.get(), R"({"result":0})");
    }
    if (second.valid()) {
        EXPECT_EQ(second.get(), R"({"result":0})");
    }
    EXPECT_EQ(stopA.get(), R"({"result":0})");
    EXPECT_EQ(stopB.get(), "direct");
    // Two stoppers waited, but onStopService ran once.
    EXPECT_EQ(mailer->m_stops, 1);
}

TEST_F(StartableServiceTest, StopGivesUpWaitingWithAWarning)
{
    // With a 20 ms stop timeout, a stop waits only that long for running operations before it
    // stops anyway and logs a warning with their count.
    mailer->setStopTimeout(std::chrono::milliseconds(20));
    call("startService");
    auto blocked = std::async(std::launch::async, [&] { return call("block"); });
    mailer->m_entered.acquire();
    EXPECT_EQ(call("stopService"), R"({"result":0})");
    EXPECT_EQ(mailer->m_stops, 1);
    EXPECT_NE(log->getAndClear().find("Service stops while operations still run | reference=Mailer | operations=1"),
              std::string::npos);
    // The blocked operation is freed only after the stop has finished; get() then waits for its
    // thread to end.
    mailer->m_release.release();
    blocked.get();
}

// When canStart answers false, the service reports data false and stays stopped; its interface
// list names both Startable2 and ConditionalStart.
TEST_F(StartableServiceTest, ConditionalServiceAnswersCanStart)
{
    mailer->m_mayStart = false;
    EXPECT_EQ(call("canStart"), R"({"result":0,"data":false})");
    EXPECT_FALSE(mailer->isStarted());
    EXPECT_EQ(mailer->interfaces().toJson(), R"(["Startable2","ConditionalStart"])");
}

} // namespace
