#pragma once

#include <cstdint>
#include <Vorn/Events/Event.h>
#include <Vorn/Events/EventName.h>
#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}

namespace Vorn::Platform::Proxy::Events {

/// "platform.stateChanged": raised with Started after the platform's boot and with BeforeStopping
/// first thing in its stop. JSON {"state":N}.
class VORN_API PlatformStateChanged : public Vorn::Events::Event {
public:
    enum State : int32_t { Started = 0, BeforeStopping = 1, Stopping = BeforeStopping };

    /// The JSON the event needs, as its errors name it.
    static constexpr const char* form = R"({"state":0 or 1})";

    explicit PlatformStateChanged(State state) : m_state(state) {}
    /// Reads and checks the payload: an object whose "state" is the integer 0 or 1. Anything else
    /// throws Vorn::InvalidOperationException naming the event, its form, where the payload differs
    /// and what came there.
    static PlatformStateChanged fromJson(const Vorn::Variant& payload);
    /// fromJson.
    explicit PlatformStateChanged(const Vorn::Variant& payload);
    PlatformStateChanged(const PlatformStateChanged&) = default;
    PlatformStateChanged& operator=(const PlatformStateChanged&) = default;
    ~PlatformStateChanged() override;

    std::string toJson() const override;
    State state() const { return m_state; }
    bool isStarted() const { return m_state == Started; }
    bool isBeforeStopping() const { return m_state == BeforeStopping; }

private:
    State m_state;
};

} // namespace Vorn::Platform::Proxy::Events

template <> inline std::string Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformStateChanged>()
{
    return "platform.stateChanged";
}
