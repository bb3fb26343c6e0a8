#pragma once

#include <Vorn/Platform/Service.h>

#include <memory>

namespace Vorn::Cache {
class StringCache;
}

namespace VornPlatform::MemCache {

/// "MemCache": the platform's shared in-memory string cache (least recently used, with a byte
/// budget) for plug-ins, and its counters for the platform metrics. Thread-safe (the cache's lock).
class MemCacheService : public Vorn::Platform::Service {
public:
    explicit MemCacheService(std::shared_ptr<Vorn::Cache::StringCache> cache);
    ~MemCacheService() override;

private:
    std::shared_ptr<Vorn::Cache::StringCache> m_cache;
};

} // namespace VornPlatform::MemCache
