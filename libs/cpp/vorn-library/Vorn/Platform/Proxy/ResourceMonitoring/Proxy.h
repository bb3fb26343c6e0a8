#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Platform/ServiceProxy.h>
#include <Vorn/System/Resources/MonitorConfig.h>
#include <Vorn/System/Resources/SampleBatch.h>

namespace Vorn::Platform::Proxy::ResourceMonitoring {

/// What a monitor samples and how often.
struct Config {
    std::string queue; ///< task queue that runs the sampling task: any that exists, "platform/services" too
    int64_t sampleGatheringPeriod = 5; ///< seconds
    Vorn::System::Resources::MonitorConfig monitorConfig;
};

/// The client of the host's resource monitor ("ResourceMonitor").
class VORN_API Proxy : public ServiceProxy {
public:
    Proxy(IServiceCaller& caller, const std::string& reference);
    Proxy(const Proxy&) = default;
    Proxy(Proxy&&) noexcept = default;
    ~Proxy() override;

    /// The new monitor's id.
    int createMonitor(const Config& config);
    /// The samples since the last fetch; a batch the host describes wrongly throws.
    Vorn::System::Resources::SampleBatch nextSampleBatch(int monitorId);
};

} // namespace Vorn::Platform::Proxy::ResourceMonitoring
