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
    /// What the cache keeps for an entry beside its key and value (its map's and list's nodes and
    /// their allocations, about 140 bytes here), counted against the size: a budget of tiny entries
    /// would otherwise hold several times its size.
    static constexpr int64_t entryUpkeepBytes = 160;
    static constexpr int defaultSizeKiB = 102400;

    explicit BootStepMemCache(Vorn::ServiceLocator& locator) : BootStep("Cache"), m_locator(locator) {}
    void start() override;
    void stop() override {}

private:
    Vorn::ServiceLocator& m_locator;
};

} // namespace VornPlatform
