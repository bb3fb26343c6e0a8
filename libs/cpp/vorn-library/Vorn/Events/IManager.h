#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <Vorn/Events/Connection.h>
#include <Vorn/Events/Event.h>
#include <Vorn/Events/EventName.h>
#include <Vorn/Export.h>

namespace Vorn::Events {

/// Throws Vorn::GenericException "Invalid event type | event=<name>": a handler attached for one
/// event type was handed an event of another under that name.
[[noreturn]] VORN_API void throwInvalidEventType(const std::string& name);

/// The event bus: handlers attach to names and run synchronously on the raising thread.
class IManager {
public:
    enum Position : int32_t { Front = 0, Back = 1 };

    virtual ~IManager() = default;

    /// Attaches a handler of events of type E. Anyone may raise any event under any name, so the
    /// handler is called only with an event that is an E: another fails as the handler's exception
    /// ("Invalid event type | event=<name>"), which the bus reports, and the handler is not called.
    template <class E, class F> Connection on(const std::string& name, F&& handler, Position position = Back)
    {
        static_assert(std::is_base_of_v<Event, E>, "events derive from Vorn::Events::Event");
        std::function<void(const Event&)> wrapper = [fn = std::forward<F>(handler), name](const Event& event) {
            if constexpr (std::is_same_v<E, Event>) {
                fn(event);
            } else {
                const E* typed = dynamic_cast<const E*>(&event);
                if (typed == nullptr)
                    throwInvalidEventType(name);
                fn(*typed);
            }
        };
        return onOn(name, std::move(wrapper), typeNameOf<E>().c_str(), position);
    }

    template <class E> void raise(const E& event) { onRaise(eventName<E>(), event); }

    void raise(const std::string& name, const Event& event) { onRaise(name, event); }

private:
    virtual Connection onOn(const std::string& name, std::function<void(const Event&)>&& handler, const char* typeName,
                            Position position) = 0;
    virtual void onRaise(const std::string& name, const Event& event) = 0;
};

} // namespace Vorn::Events
