#pragma once

#include <Vorn/Platform/Service.h>

#include <cstddef>
#include <memory>

namespace Vorn::Cache {
class StringCache;
}

namespace VornPlatform::MemCache {

/// "MemCache": the platform's shared in-memory string cache (least recently used, with a byte
/// budget) for plug-ins, and its counters for the platform metrics. Thread-safe (the cache's lock).
class MemCacheService : public Vorn::Platform::Service {
public:
    /// The longest key setKey stores, in bytes (its bytes count against the cache's budget too).
    static constexpr std::size_t maxKeyBytes = 4096;

    explicit MemCacheService(std::shared_ptr<Vorn::Cache::StringCache> cache);
    ~MemCacheService() override;

private:
    std::shared_ptr<Vorn::Cache::StringCache> m_cache;
};

} // namespace VornPlatform::MemCache
