#pragma once

#include <memory>
#include <optional>
#include <string>
#include <Vorn/Export.h>
#include <Vorn/Log/ILog.h>

namespace Vorn::Events {

/// Base of every event raised through the bus. With a level, every raise is logged at it.
class VORN_API Event {
public:
    Event(std::optional<Vorn::Log::Level> level = Vorn::Log::Level::Trace) : m_level(level) {}
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
    virtual ~Event();

    /// The payload as JSON text.
    virtual std::string toJson() const;

    std::optional<Vorn::Log::Level> m_level;
};

/// The event's JSON (toJson()), written once for the whole raise of it running on this thread
/// (Manager::raise) and shared by its handlers: a large payload is not written again for each. Outside
/// such a raise, written anew. The event is not to change while it is raised.
VORN_API std::shared_ptr<const std::string> raisedJson(const Event& event);

} // namespace Vorn::Events
