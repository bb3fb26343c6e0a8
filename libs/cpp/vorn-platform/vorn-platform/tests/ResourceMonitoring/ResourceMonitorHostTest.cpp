// Resource monitors in the host program at its shipped settings, over the RPC API: any queue that
// exists takes one, "platform/services" too, and a flood is bounded by the number of monitors.
#include "../Plugins/PluginsTestSupport.h"
#include "support/LineClient.h"
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/ResourceMonitoring/Service.h>

#include <set>
#include <string>

namespace {

/// Request lines on one connection to the RPC API, one reply each.
class RpcConnection {
public:
    explicit RpcConnection(int port) : m_client(port) { m_greeting = m_client.readLine().value_or(""); }
    const std::string& greeting() const { return m_greeting; }
    /// The reply, empty when none came.
    std::string call(const std::string& line)
    {
        m_client.send(line + "\n");
        return m_client.readLine().value_or("");
    }

private:
    Vorn::Test::LineClient m_client;
    std::string m_greeting;
};

std::string createMonitor(const std::string& queue)
{
    return R"(ResourceMonitor createMonitor {"queue":")" + queue +
           R"(","sampleGatheringPeriod":1,"monitorConfig":{"monitorCPU":true,"monitorMemory":true,)"
           R"("monitorDisks":false,"processes":[],"processGroups":[]}})";
}

TEST(ResourceMonitorHostTest, AnyQueueTakesAMonitorAndTheirNumberIsBounded)
{
    const VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform, host.dataPath())) << platform->out();
    RpcConnection rpc(host.rpcPort);
    ASSERT_NE(rpc.greeting().find("\"version\""), std::string::npos);

    // A queue that does not exist is the caller's mistake, named, and leaves no monitor counted.
    const Vorn::Variant missing = Vorn::Json::parse(rpc.call(createMonitor("missing")));
    EXPECT_EQ(static_cast<std::string>(missing["errRef"]), "invalidOperation");
    EXPECT_EQ(static_cast<std::string>(missing["errMsg"]), "Task queue not found | name=missing");

    // The host's own queue, the one that always exists, up to the last monitor one API client may
    // hold (a quarter of the host's 32).
    constexpr size_t maximum = VornPlatform::ResourceMonitoring::Service::maxMonitors / 4;
    ASSERT_EQ(maximum, 8u);
    std::set<int> ids;
    for (size_t i = 0; i < maximum; ++i) {
        const std::string reply = rpc.call(createMonitor("platform/services"));
        ASSERT_EQ(reply.rfind(R"({"result":0,"data":)", 0), 0u) << i << ": " << reply;
        ids.insert(static_cast<int>(Vorn::Json::parse(reply)["data"]));
    }
    EXPECT_EQ(ids.size(), maximum);

    // The next one is refused, whatever its queue, saying why and how many.
    const std::string refused = rpc.call(createMonitor("platform/services"));
    const Vorn::Variant envelope = Vorn::Json::parse(refused);
    EXPECT_EQ(static_cast<std::string>(envelope["errRef"]), "invalidOperation") << refused;
    EXPECT_EQ(static_cast<std::string>(envelope["errMsg"]),
              "Too many resource monitors: a monitor ends once its samples go unfetched for the idle limit | "
              "monitors=8 | maximum=8 | holder=this API client | idleLimitMs=1200000");
    EXPECT_NE(rpc.call(createMonitor("missing")).find("Too many resource monitors"), std::string::npos);

    // The host answers on: the monitors sample, the data store (on the same queue) commits.
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        return rpc.call("ResourceMonitor nextSampleBatch " + std::to_string(*ids.begin())).find(R"("timestamps":[")") !=
               std::string::npos;
    }));
    EXPECT_EQ(
        VornPlatform::Test::commitThrough([&](const std::string& line) { return rpc.call(line); }, "still", "served"),
        "ok");
    EXPECT_EQ(rpc.call(R"(DataStore getKey {"key":"still"})"), R"({"result":0,"data":"served"})");

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
}

} // namespace
