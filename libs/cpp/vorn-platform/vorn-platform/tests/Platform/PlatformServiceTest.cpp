// The "Platform" service on a bus with the data store's services: lookups by interface and the
// metrics document, one provider failing and failing it.
#include "../DataStore/StoreFixture.h"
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
    std::atomic<bool> failing{true};
};

struct PlatformServiceTest : ::testing::Test {
    PlatformServiceTest()
    {
        VornPlatform::PlatformLog::Config config;
        config.consoleOutput = false;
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
    const Case cases[] = {
        {R"({"interface":"DataStore"})", R"("DataStore")"},
        {R"({"interface":"Nothing","throwOnNull":false})", "null"},
        {R"({"interface":"Nothing","throwOnNull":null})", "Service not found | interface=Nothing"},
        {R"({"interface":"Nothing"})", "Service not found | interface=Nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        std::string result;
        try {
            result = call("getServiceByInterface", c.params).toJson();
        } catch (const std::exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(call("getServicesByInterface", R"({"interface":"MetricsProvider"})").toJson(),
              R"(["DataStore","Broken"])");
    EXPECT_EQ(call("getServicesByInterface", R"({"interface":"Nothing"})").toJson(), "[]");

    // A failing provider fails the whole call: no document with a provider silently missing.
    EXPECT_EQ(Vorn::Test::messageOf([&] { call("getMetrics", "{}"); }), "no numbers today");
    broken->failing = false;
    const Vorn::Variant metrics = call("getMetrics", "{}");
    ASSERT_EQ(metrics.size(), 4u);
    EXPECT_TRUE(metrics[0].contains("/Platform/threadManager"));
    EXPECT_TRUE(metrics[1]["/Platform/log"].contains("messagesPerSecond"));
    EXPECT_TRUE(metrics[2]["/Platform/DataStore"].contains("commit"));
    EXPECT_EQ(metrics[3].toJson(), R"({"/Broken":{"mended":true}})");
}

} // namespace
