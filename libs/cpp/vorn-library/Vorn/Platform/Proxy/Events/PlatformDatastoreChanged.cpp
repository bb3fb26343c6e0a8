#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

PlatformDatastoreChanged::PlatformDatastoreChanged(const std::unordered_set<std::string>& keys) : affectedKeys(keys) {}

PlatformDatastoreChanged::PlatformDatastoreChanged(const Vorn::Variant& payload)
    : PlatformDatastoreChanged(payload["affectedKeys"].toVector<std::string>())
{
}

PlatformDatastoreChanged::PlatformDatastoreChanged(const std::vector<std::string>& keys)
    : affectedKeys(keys.begin(), keys.end())
{
}

PlatformDatastoreChanged::~PlatformDatastoreChanged() = default;

std::string PlatformDatastoreChanged::toJson() const
{
    return Json::Object().add("affectedKeys", affectedKeys).toJson();
}

} // namespace Vorn::Platform::Proxy::Events
