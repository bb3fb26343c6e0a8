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

    explicit PlatformStateChanged(State state) : m_state(state) {}
    /// Reads {"state":N}; a payload without "state" or one that is no object throws.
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
