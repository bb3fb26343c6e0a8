#include <Vorn/Cache/StringCache.h>
#include <Vorn/Json/Object.h>
#include <VornPlatform/MemCache/MemCacheService.h>

namespace VornPlatform::MemCache {

MemCacheService::MemCacheService(std::shared_ptr<Vorn::Cache::StringCache> cache) : m_cache(std::move(cache))
{
    setReference("MemCache");
    addInterface("Cache");
    addInterface("MetricsProvider");
    on("setKey", [this](const Vorn::Variant& params) {
        const std::string value = static_cast<std::string>(params["value"]);
        // A value beyond the whole budget is not stored; a later read finds nothing.
        m_cache->setKey(static_cast<std::string>(params["key"]), value);
    });
    on("getKey", [this](const Vorn::Variant& params) -> std::string {
        std::string value;
        if (!m_cache->key(static_cast<std::string>(params["key"]), value))
            return "null";
        return Vorn::Variant(value).toJson();
    });
    on("isKeySet", [this](const Vorn::Variant& params) -> std::string {
        return m_cache->keySet(static_cast<std::string>(params["key"])) ? "true" : "false";
    });
    on("deleteKey",
       [this](const Vorn::Variant& params) { m_cache->deleteKey(static_cast<std::string>(params["key"])); });
    on("clear", [this] { m_cache->clear(); });
    on("getMetrics", [this]() -> std::string {
        return Vorn::Json::Object().addJson("/Platform/" + reference(), m_cache->metrics().toJson()).toJson();
    });
}

MemCacheService::~MemCacheService() = default;

} // namespace VornPlatform::MemCache
