#include <Vorn/Cache/Metrics.h>
#include <Vorn/Format.h>

namespace Vorn::Cache {

std::string Metrics::toJson() const
{
    return format("{\"size\":%" PRId64 ",\"maxSize\":%" PRId64 ",\"hits\":%" PRId64 ",\"misses\":%" PRId64
                  ",\"updates\":%" PRId64 "}",
                  size, maxSize, hits, misses, updates);
}

} // namespace Vorn::Cache
