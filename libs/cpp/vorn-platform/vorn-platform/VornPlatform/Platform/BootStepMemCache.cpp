#include <Vorn/Cache/StringCache.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepMemCache.h>

namespace VornPlatform {

void BootStepMemCache::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    // Read at the step, not at the cache's first use: a size below 0 would make a cache whose
    // every store fails, and stops the boot naming the setting. 0 stores nothing.
    const auto config = locator.get<Vorn::Config::Config>();
    const int64_t sizeKiB = Vorn::Config::integerAtLeast(*config->node("memCache"), "size", defaultSizeKiB, 0,
                                                         "0 (the cache stores nothing) or more KiB");
    locator.addFactory<Vorn::Cache::StringCache>([sizeKiB]() -> std::shared_ptr<Vorn::Cache::StringCache> {
        return std::make_shared<Vorn::Cache::StringCache>(sizeKiB * 1024, entryUpkeepBytes);
    });
}

const std::vector<ConfigKey>& BootStepMemCache::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"memCache", "size", ConfigValueType::Limit},
    };
    return keys;
}

} // namespace VornPlatform
