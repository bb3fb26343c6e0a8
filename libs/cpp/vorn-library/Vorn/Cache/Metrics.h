#pragma once

#include <cstdint>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Cache {

/// A snapshot of a cache's counters.
struct VORN_API Metrics {
    int64_t size = 0;
    int64_t maxSize = 0;
    int64_t hits = 0;
    int64_t misses = 0;
    int64_t updates = 0;

    /// {"size":..,"maxSize":..,"hits":..,"misses":..,"updates":..}
    std::string toJson() const;
};

} // namespace Vorn::Cache
