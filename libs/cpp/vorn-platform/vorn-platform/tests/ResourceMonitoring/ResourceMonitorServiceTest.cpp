// The "ResourceMonitor" service sampling this machine's /proc: monitors, their batches, the
// idle limit, and the end of every monitor at stop.
#include "../DataStore/StoreFixture.h"
#include "support/TestSupport.h"

#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/ResourceMonitoring/Service.h>
#include <gtest/gtest.h>

namespace {

/// The service's plug-in: the bus of the fixture, a locator of its own.
class Holder : public Vorn::Platform::IPlugin {
public:
    explicit Holder(Vorn::Platform::IServiceCaller& caller) : m_caller(caller) {}
    Vorn::Platform::IServiceCaller& serviceCaller() override { return m_caller; }
    Vorn::ServiceLocator& serviceLocator() override { return m_locator; }
    std::string name() const override { return "holder"; }
    std::string description() const override { return "holder"; }

private:
    Vorn::Platform::IServiceCaller& m_caller;
    Vorn::ServiceLocator m_locator;
};

struct ResourceMonitorServiceTest : ::testing::Test {
    void make(std::chrono::milliseconds idleLimit)
    {
        service = std::make_shared<VornPlatform::ResourceMonitoring::Service>(bus.log, bus.tasks, idleLimit);
        service->_onAddedToPlugin(holder);
    }
    std::string call(const std::string& operation, const std::string& params)
    {
        try {
            const Vorn::Variant reply = service->call(operation, params);
            const Vorn::Variant envelope = reply.isString() ? Vorn::Json::parse(reply.string()) : reply;
            return envelope.contains("data") ? envelope["data"].toJson() : "none";
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    static std::string settings(int period)
    {
        return R"({"queue":"platform/services","sampleGatheringPeriod":)" + std::to_string(period) +
               R"(,"monitorConfig":{"monitorCPU":true,"monitorMemory":true,"monitorDisks":false,"processes":[],"processGroups":[]}})";
    }

    VornPlatform::DataStore::Test::BusFixture bus;
    Holder holder{bus.caller};
    std::shared_ptr<VornPlatform::ResourceMonitoring::Service> service;
};

TEST_F(ResourceMonitorServiceTest, MonitorsSampleUntilTheServiceStops)
{
    make(VornPlatform::ResourceMonitoring::Service::defaultIdleLimit);
    EXPECT_EQ(call("createMonitor", settings(1)), "error: Service is not started | reference=ResourceMonitor");
    call("startService", "{}");
    for (int period : {0, 86401}) {
        SCOPED_TRACE(period);
        EXPECT_NE(call("createMonitor", settings(period)).find("Sample gathering period out of range"), std::string::npos);
    }
    EXPECT_EQ(call("createMonitor", R"({"queue":"platform/services","sampleGatheringPeriod":1})").rfind("error: ", 0), 0u);
    const std::string first = call("createMonitor", settings(1));
    const std::string second = call("createMonitor", settings(1));
    EXPECT_NE(first, second);

    std::string batch;
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        batch = call("nextSampleBatch", first);
        return batch.find(R"("timestamps":[")") != std::string::npos;
    }));
    const Vorn::Variant parsed = Vorn::Json::parse(batch);
    for (const char* member : {"cpuSamples", "memorySamples", "diskSamples", "processSamples", "processGroupSamples"})
        EXPECT_TRUE(parsed.contains(member)) << member << " " << batch;
    EXPECT_EQ(call("nextSampleBatch", "424242"), "{}");

    call("stopService", "{}");
    call("startService", "{}");
    EXPECT_EQ(call("nextSampleBatch", first), "{}");
    EXPECT_EQ(call("nextSampleBatch", second), "{}");
    call("stopService", "{}");
}

TEST_F(ResourceMonitorServiceTest, AMonitorNobodyReadsEndsItself)
{
    make(std::chrono::milliseconds(0));
    call("startService", "{}");
    const std::string id = call("createMonitor", settings(1));
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return bus.log->getAndClear().find("Resource monitor ended: its samples were not fetched | id=" + id) !=
               std::string::npos;
    }));
    EXPECT_EQ(call("nextSampleBatch", id), "{}");
    call("stopService", "{}");
}

} // namespace
