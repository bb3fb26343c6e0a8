// The "Platform" service on a bus with the data store's services: lookups by interface and the
// metrics document, one provider failing and failing it.
#include "../DataStore/StoreFixture.h"
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Exception.h>
#include <VornPlatform/Platform/PlatformService.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>

#include <atomic>

namespace {

/// A metrics provider that fails while `failing` is set.
class BrokenMetrics : public Vorn::Platform::Service {
public:
    // Registers as "Broken" under the "MetricsProvider" interface, so the Platform service counts
    // it among the metrics providers; its getMetrics handler throws while `failing` is set and
    // otherwise returns one fixed entry keyed "/Broken".
    BrokenMetrics()
    {
        setReference("Broken");
        addInterface("MetricsProvider");
        on("getMetrics", [this]() -> std::string {
            if (failing)
                throw Vorn::GenericException("no numbers today");
            return R"({"/Broken":{"mended":true}})";
        });
    }
    // Starts true, so the first getMetrics call in the test fails; the test writes it while the
    // handler reads it, hence atomic.
    std::atomic<bool> failing{true};
};

// Builds a log with console output off, then a bus holding `broken`; the fixture's callback adds a
// PlatformService to the built-in plug-in, wired to the fixture's own manager, store and pool.
struct PlatformServiceTest : ::testing::Test {
    PlatformServiceTest()
    {
        VornPlatform::PlatformLog::Config config;
        config.consoleOutput = false;
        // Must be set before `bus` is built, since the callback passed to the bus reads
        // `platformLog`; `broken` is ready earlier through its member initializer.
        platformLog = std::make_shared<VornPlatform::PlatformLog::PlatformLog>(nullptr, config);
        bus = std::make_unique<VornPlatform::DataStore::Test::BusFixture>(
            std::vector<std::shared_ptr<Vorn::Platform::Service>>{broken},
            VornPlatform::DataStore::DataStoreService::defaultIdleLimit, nullptr,
            [this](VornPlatform::DataStore::Test::BusFixture& fixture) {
                fixture.builtIn->addService(std::make_shared<VornPlatform::PlatformService>(
                    platformLog, fixture.manager, nullptr, fixture.store, fixture.pool,
                    std::make_shared<Vorn::Config::Config>(), Vorn::Version()));
            });
    }
    // Sends the operation to the service named "Platform" and returns the reply data; a failed
    // call surfaces as an exception.
    Vorn::Variant call(const std::string& operation, const std::string& params)
    {
        return bus->caller.call("Platform", operation, params);
    }

    std::shared_ptr<BrokenMetrics> broken = std::make_shared<BrokenMetrics>();
    std::shared_ptr<VornPlatform::PlatformLog::PlatformLog> platformLog;
    std::unique_ptr<VornPlatform::DataStore::Test::BusFixture> bus;
};

TEST_F(PlatformServiceTest, FindsServicesAndGathersMetrics)
{
    struct Case {
        const char* params;
        const char* result; // reply data as JSON, or the error text
    };
    // throwOnNull false gives a null reply; null or absent throwOnNull both fail with "Service not
    // found".
    const Case cases[] = {
        {R"({"interface":"DataStore"})", R"("DataStore")"},
        {R"({"interface":"Nothing","throwOnNull":false})", "null"},
        {R"({"interface":"Nothing","throwOnNull":null})", "Service not found | interface=Nothing"},
        {R"({"interface":"Nothing"})", "Service not found | interface=Nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        std::string result;
        // A failure's text takes the place of the reply JSON, so one table covers replies and
        // errors.
        try {
            result = call("getServiceByInterface", c.params).toJson();
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
    }
    // The expected order puts DataStore ahead of Broken.
    EXPECT_EQ(call("getServicesByInterface", R"({"interface":"MetricsProvider"})").toJson(),
              R"(["DataStore","Broken"])");
    EXPECT_EQ(call("getServicesByInterface", R"({"interface":"Nothing"})").toJson(), "[]");

    // A failing provider fails the whole call: no document with a provider silently missing.
    EXPECT_EQ(Vorn::Test::messageOf([&] { call("getMetrics", "{}"); }), "no numbers today");
    // With Broken mended, the document has one entry per provider: thread manager, log, DataStore,
    // Broken, in that order.
    broken->failing = false;
    const Vorn::Variant metrics = call("getMetrics", "{}");
    // ASSERT, not EXPECT, so the indexing below never reaches past the end.
    ASSERT_EQ(metrics.size(), 4u);
    EXPECT_TRUE(metrics[0].contains("/Platform/threadManager"));
    EXPECT_TRUE(metrics[1]["/Platform/log"].contains("messagesPerSecond"));
    EXPECT_TRUE(metrics[2]["/Platform/DataStore"].contains("commit"));
    EXPECT_EQ(metrics[3].toJson(), R"({"/Broken":{"mended":true}})");
}

TEST_F(PlatformServiceTest, RefusesParametersOfAnotherKindNamingThem)
{
    struct Case {
        const char* operation;
        const char* params;
        std::string outcome;
    };
    // Shared prefixes; each case appends how its value was seen, e.g. "an array" or "\"no\"".
    const std::string interfaceName =
        "invalidOperation: Invalid parameter | parameter=interface | expected=a text, a number, true or false | got=";
    const std::string throwOnNull =
        "invalidOperation: Invalid parameter | parameter=throwOnNull | expected=true, false, 1 or 0, or the text "
        "\"true\", \"false\", \"1\" or \"0\" | got=";
    const Case cases[] = {
        {"getServiceByInterface", "{}",
         "invalidOperation: Missing parameter | parameter=interface | expected=a text, a number, true or false"},
        {"getServiceByInterface", R"({"interface":["DataStore"]})", interfaceName + "an array"},
        {"getServiceByInterface", R"({"interface":"DataStore","throwOnNull":"no"})", throwOnNull + "\"no\""},
        {"getServiceByInterface", R"({"interface":"DataStore","throwOnNull":2})", throwOnNull + "2"},
        {"getServicesByInterface", R"({"interface":{}})", interfaceName + "an object"},
        {"getServicesByInterface", "[]", "invalidOperation: Invalid parameters | expected=an object | got=an array"},
        // An interface that no service offers is the caller's mistake too.
        {"getServiceByInterface", R"({"interface":"Nothing","throwOnNull":1})",
         "invalidOperation: Service not found | interface=Nothing"},
        // Taken: 0 and "false" as false, a number, true and null as their texts.
        {"getServiceByInterface", R"({"interface":"Nothing","throwOnNull":0})", "ok"},
        {"getServiceByInterface", R"({"interface":"Nothing","throwOnNull":"false"})", "ok"},
        {"getServiceByInterface", R"({"interface":null,"throwOnNull":false})", "ok"},
        {"getServicesByInterface", R"({"interface":true})", "ok"},
        {"getServicesByInterface", R"({"interface":7})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.params);
        // An accepted call yields "ok"; a refused one yields its kind and message, as in
        // "invalidOperation: ...".
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { call(c.operation, c.params); }), c.outcome);
    }
}

} // namespace
