#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/ResourceMonitoring/Proxy.h>

namespace Vorn::Platform::Proxy::ResourceMonitoring {

Proxy::Proxy(IServiceCaller& caller, const std::string& reference) : ServiceProxy(caller, reference) {}

Proxy::~Proxy() = default;

int Proxy::createMonitor(const Config& config)
{
    return static_cast<int>(call("createMonitor", Json::Object()
                                                      .add("queue", config.queue)
                                                      .add("sampleGatheringPeriod", static_cast<long long>(config.sampleGatheringPeriod))
                                                      .addJson("monitorConfig", config.monitorConfig.toJson())
                                                      .toJson()));
}

Vorn::System::Resources::SampleBatch Proxy::nextSampleBatch(int monitorId)
{
    return Vorn::System::Resources::SampleBatch::fromJson(call("nextSampleBatch", std::to_string(monitorId)).toJson());
}

} // namespace Vorn::Platform::Proxy::ResourceMonitoring
