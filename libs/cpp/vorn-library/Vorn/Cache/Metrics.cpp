/*
 * Serializes a cache's counter snapshot as one JSON object, casting each int64 field to long long
 * for Json::Object::add and adding the keys in a fixed order.
 */
#include <Vorn/Cache/Metrics.h>
#include <Vorn/Json/Object.h>

namespace Vorn::Cache {

std::string Metrics::toJson() const
{
    Json::Object object;
    object.add("size", static_cast<long long>(size))
        .add("maxSize", static_cast<long long>(maxSize))
        .add("hits", static_cast<long long>(hits))
        .add("misses", static_cast<long long>(misses))
        .add("updates", static_cast<long long>(updates));
    return object.toJson();
}

} // namespace Vorn::Cache
