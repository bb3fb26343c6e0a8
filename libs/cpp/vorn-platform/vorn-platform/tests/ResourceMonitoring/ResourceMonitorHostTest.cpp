// Resource monitors in the host program at its shipped settings, over the RPC API: any queue that
// exists takes one, "platform/services" too, a flood is bounded by the number of monitors, and what
// the monitors keep by the bytes their callers may hold.
#include "../Plugins/PluginsTestSupport.h"
#include "support/LineClient.h"
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/ResourceMonitoring/Service.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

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

TEST(ResourceMonitorHostTest, MonitorsNobodyReadsStayWithinTheBytesTheirCallersMayKeep)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the host's resident memory is what this measures, and under a sanitizer it counts the "
                    "sanitizer's shadow and the freed memory it keeps back; the counting itself is tested "
                    "by ResourceMonitorThresholdTest";
#endif
    const VornPlatform::Plugins::Test::PluginHost host({});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform, host.dataPath())) << platform->out();
    const int pid = platform->pid();

    // Two clients, each with the eight monitors it may make (the sixteen of the API clients' part):
    // each lists the longest list of processes, 4,095 one-letter names over and over, sampled every
    // second on the host's own queue, and nobody fetches them.
    std::string processes = "[";
    for (size_t i = 0; i < 4095; ++i)
        processes += std::string(i == 0 ? "" : ",") + "\"" + char('a' + i % 26) + "\"";
    processes += "]";
    ASSERT_LE(processes.size(), VornPlatform::ResourceMonitoring::Service::maxNameListBytes);
    const std::string create =
        R"(ResourceMonitor createMonitor {"queue":"platform/services","sampleGatheringPeriod":1,"monitorConfig":)"
        R"({"monitorCPU":true,"monitorMemory":true,"monitorDisks":true,"processes":)" +
        processes + R"(,"processGroups":[]}})";
    RpcConnection first(host.rpcPort);
    RpcConnection second(host.rpcPort);
    const size_t before = Vorn::Test::residentBytes(pid);
    // The kernel keeps the peak: what the monitors hold at any moment is seen without sampling.
    if (!Vorn::Test::restartResidentPeak(pid)) {
        GTEST_SKIP() << "this kernel cannot restart the host's peak resident size (/proc/PID/clear_refs)";
    }
    std::vector<std::string> ids;
    for (RpcConnection* client : {&first, &second}) {
        for (size_t i = 0; i < VornPlatform::ResourceMonitoring::Service::maxMonitors / 4; ++i) {
            const std::string reply = client->call(create);
            ASSERT_EQ(reply.rfind(R"({"result":0,"data":)", 0), 0u) << i << ": " << reply.substr(0, 300);
            ids.push_back(std::to_string(static_cast<int>(Vorn::Json::parse(reply)["data"])));
        }
    }

    // Until the last monitor has taken 20 samples (the others, made before it on the same queue and
    // period, as many or more): it alone is fetched, to count them; the other fifteen nobody fetches.
    constexpr size_t kSamples = 20;
    size_t sampled = 0;
    Vorn::Variant batch;
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            const Vorn::Variant fetched =
                Vorn::Json::parse(second.call("ResourceMonitor nextSampleBatch " + ids.back()))["data"];
            const Vorn::Variant* stamps = fetched.isMap() ? fetched.find("timestamps") : nullptr;
            if (stamps != nullptr && stamps->size() > 0) {
                sampled += static_cast<size_t>(stamps->size());
                batch = fetched;
            }
            return sampled >= kSamples;
        },
        std::chrono::seconds(600), std::chrono::milliseconds(500)))
        << "samples taken: " << sampled;
    const size_t peak = std::max(Vorn::Test::residentPeakBytes(pid), before);
    const size_t after = Vorn::Test::residentBytes(pid);
    std::cout << "[ measured ] host RSS before 16 monitors of 4,095 names " << before / 1024 << " KiB, peak over "
              << sampled << " samples " << peak / 1024 << " KiB (+" << (peak - before) / 1024 << " KiB), at the end "
              << after / 1024 << " KiB\n";
    RecordProperty("rssGrowthKiB", std::to_string((peak - before) / 1024));
    // What the API clients' sixteen monitors may keep together: half the host's bytes for monitors.
    const size_t clientsPart = VornPlatform::ResourceMonitoring::Service::maxKeptBytes / 2;
    EXPECT_LE(peak - before, clientsPart) << "the monitors keep more than their callers may";

    // A batch names each process once.
    EXPECT_EQ(batch["processSamples"].size(), 26u) << batch.toJson().substr(0, 300);

    const auto [result, took, log] = host.stop(*platform);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

} // namespace
