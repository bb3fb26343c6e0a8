#pragma once

#include <vector>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/ConfigKeys.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "Cache": registers the factory of the shared string cache; its first lookup creates the cache
/// with a budget of [memCache] "size" KiB (default 102400).
class BootStepMemCache : public BootStep {
public:
    /// The configuration keys this class reads (gathered by platformConfigKeys()).
    static const std::vector<ConfigKey>& configKeys();
    static constexpr int defaultSizeKiB = 102400;

    explicit BootStepMemCache(Vorn::ServiceLocator& locator) : BootStep("Cache"), m_locator(locator) {}
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
