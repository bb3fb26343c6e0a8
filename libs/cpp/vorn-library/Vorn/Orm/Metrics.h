#pragma once

#include <Vorn/Cache/Metrics.h>

#include <cstdint>

namespace Vorn::Orm {

/// The session pool's counters and the object cache's metrics.
struct Metrics {
    int64_t sessionsInUse = 0;
    int64_t sessionsIdle = 0;
    int64_t sessionsCreated = 0;
    int64_t sessionsHandedOut = 0;
    Vorn::Cache::Metrics cache;
};

} // namespace Vorn::Orm
