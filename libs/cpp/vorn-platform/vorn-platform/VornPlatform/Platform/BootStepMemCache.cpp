#include <Vorn/Cache/StringCache.h>
#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepMemCache.h>

namespace VornPlatform {

void BootStepMemCache::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    locator.addFactory<Vorn::Cache::StringCache>([&locator]() -> std::shared_ptr<Vorn::Cache::StringCache> {
        const auto config = locator.get<Vorn::Config::Config>();
        const int64_t sizeKiB = config->node("memCache")->value<int>("size", defaultSizeKiB);
        return std::make_shared<Vorn::Cache::StringCache>(sizeKiB * 1024);
    });
}

const std::vector<ConfigKey>& BootStepMemCache::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"memCache", "size", ConfigValueType::Integer},
    };
    return keys;
}

} // namespace VornPlatform
