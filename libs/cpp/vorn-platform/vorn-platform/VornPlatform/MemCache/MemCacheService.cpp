#include <Vorn/Cache/StringCache.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Writer.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/ReplyMeter.h>
#include <VornPlatform/MemCache/MemCacheService.h>

namespace VornPlatform::MemCache {

using Vorn::Platform::Param;
using Vorn::Platform::Params;

MemCacheService::MemCacheService(std::shared_ptr<Vorn::Cache::StringCache> cache) : m_cache(std::move(cache))
{
    setReference("MemCache");
    addInterface("Cache");
    addInterface("MetricsProvider");
    // A value comes back as it was stored, control characters (NUL too) included. The value is read
    // before the key, and so is its mistake reported first.
    on("setKey",
       {Param::text("value").takingScalars().keepingNul(), Param::text("key").takingScalars().atMostBytes(maxKeyBytes)},
       [this](const Params& params) {
           // A value beyond the whole budget is not stored; a later read finds nothing.
           m_cache->setKey(params.text("key"), params.text("value"));
       });
    const Vorn::Platform::ParamList key = {Param::text("key").takingScalars()};
    on("getKey", key, [this](const Params& params) -> std::string {
        // Shared with the cache, and written only once its lock is released.
        const std::shared_ptr<const std::string> value = m_cache->find(params.text("key"));
        if (!value)
            return "null";
        // The value's text is the reply's, made here.
        const Vorn::ReplyMeter::Armed making;
        return Vorn::Json::encodeString(*value);
    });
    on("isKeySet", key,
       [this](const Params& params) -> std::string { return m_cache->keySet(params.text("key")) ? "true" : "false"; });
    on("deleteKey", key, [this](const Params& params) { m_cache->deleteKey(params.text("key")); });
    on("clear", [this] { m_cache->clear(); });
    on("getMetrics", [this]() -> std::string {
        return Vorn::Json::Object().addJson("/Platform/" + reference(), m_cache->metrics().toJson()).toJson();
    });
}

MemCacheService::~MemCacheService() = default;

} // namespace VornPlatform::MemCache
