#pragma once

#include <Vorn/Events/Event.h>
#include <Vorn/Events/EventName.h>
#include <Vorn/Export.h>
#include <cstdint>

namespace Vorn::Platform::Proxy::Events {

/// "platform.stateChanged": raised with Started after the platform's boot and with Stopping first
/// thing in its stop. JSON {"state":N}.
class VORN_API PlatformStateChanged : public Vorn::Events::Event {
public:
    enum State : int32_t { Started = 0, Stopping = 1 };

    explicit PlatformStateChanged(State state) : m_state(state) {}
    ~PlatformStateChanged() override;

    std::string toJson() const override;
    State state() const { return m_state; }

private:
    State m_state;
};

} // namespace Vorn::Platform::Proxy::Events

template <>
inline std::string Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformStateChanged>()
{
    return "platform.stateChanged";
}
