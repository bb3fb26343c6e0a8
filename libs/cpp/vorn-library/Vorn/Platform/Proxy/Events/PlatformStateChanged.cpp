#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>

namespace Vorn::Platform::Proxy::Events {

PlatformStateChanged::~PlatformStateChanged() = default;

std::string PlatformStateChanged::toJson() const
{
    return Json::Object().add("state", static_cast<int>(m_state)).toJson();
}

} // namespace Vorn::Platform::Proxy::Events
