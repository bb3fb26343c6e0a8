#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Proxy/Events/PayloadForm.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Variant.h>

namespace Vorn::Platform::Proxy::Events {

PlatformStateChanged PlatformStateChanged::fromJson(const Vorn::Variant& payload)
{
    static const PayloadForm expected(Vorn::Events::eventName<PlatformStateChanged>(), form);
    if (!payload.isMap())
        expected.refuse("event", &payload);
    const Vorn::Variant* state = payload.find("state");
    // Only the states there are: a value read leniently (true, "1", 2^32 + 1 kept to its low bits)
    // would tell the host's handlers the platform is stopping when nobody said so.
    if (state == nullptr || !state->isInteger())
        expected.refuse("event.state", state);
    const int64_t value = static_cast<int64_t>(*state);
    if (value != Started && value != BeforeStopping)
        expected.refuse("event.state", state);
    return PlatformStateChanged(static_cast<State>(value));
}

PlatformStateChanged::PlatformStateChanged(const Vorn::Variant& payload) : PlatformStateChanged(fromJson(payload)) {}

PlatformStateChanged::~PlatformStateChanged() = default;

std::string PlatformStateChanged::toJson() const
{
    return Json::Object().add("state", static_cast<int>(m_state)).toJson();
}

} // namespace Vorn::Platform::Proxy::Events
