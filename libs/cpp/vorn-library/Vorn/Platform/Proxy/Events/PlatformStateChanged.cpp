#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

PlatformStateChanged::PlatformStateChanged(const Vorn::Variant& payload)
    : m_state(static_cast<State>(static_cast<int>(payload["state"])))
{
}

PlatformStateChanged::~PlatformStateChanged() = default;

std::string PlatformStateChanged::toJson() const
{
    return Json::Object().add("state", static_cast<int>(m_state)).toJson();
}

} // namespace Vorn::Platform::Proxy::Events
