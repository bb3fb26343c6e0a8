/*
 * Turns an event name and payload arriving from the bus into an event object. readerOf picks a
 * reader by the name, and eventFromBus falls back to a generic proxy event for names without one.
 * The data-store change is parsed from its payload, and a queue-empty event must carry an empty
 * map. Names that only the host or the task engine may raise are refused with an exception.
 */
#include <Vorn/Events/Event.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/Proxy/Events/Event.h>
#include <Vorn/Platform/Proxy/Events/PayloadForm.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Proxy/Events/PlatformStateChanged.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Events/HostEvents.h>

#include <string_view>

namespace VornPlatform::Events {

namespace {

using Vorn::Platform::Proxy::Events::PayloadForm;

// Any name beginning with this text counts as a queue-empty event; the rest of the name is not
// checked.
constexpr std::string_view queueEmptyPrefix = "tasks.queueEmpty.";

std::unique_ptr<Vorn::Events::Event> dataStoreChanged(const std::string&, const Vorn::Variant& payload)
{
    using Vorn::Platform::Proxy::Events::PlatformDatastoreChanged;
    return std::make_unique<PlatformDatastoreChanged>(PlatformDatastoreChanged::fromJson(payload));
}

/// The host's boot and stop are the host's to tell: a caller saying the platform stops would stop
/// the broker's commands until a restart, with the host running on.
std::unique_ptr<Vorn::Events::Event> stateChanged(const std::string& name, const Vorn::Variant&)
{
    throw Vorn::InvalidOperationException(Vorn::format(
        "Only the host raises this event: it tells of the host's own boot and stop | event=%s", name.c_str()));
}

/// The engine's event carries nothing: its JSON is {} and its handlers learn only the name.
std::unique_ptr<Vorn::Events::Event> queueEmpty(const std::string& name, const Vorn::Variant& payload)
{
    // A payload that is not a map, or a map with any member, goes to PayloadForm's refusal; only
    // {} passes.
    if (!payload.isMap() || !payload.empty())
        PayloadForm(name, "{}").refuse("event", &payload);
    // A plain event at trace level, since the payload gives it nothing to carry.
    return std::make_unique<Vorn::Events::Event>(Vorn::Log::Level::Trace);
}

std::unique_ptr<Vorn::Events::Event> taskRunStateChanged(const std::string& name, const Vorn::Variant&)
{
    throw Vorn::InvalidOperationException(
        Vorn::format("Only the task engine raises this event: it carries a run of one of the engine's queues, which no "
                     "payload can name | event=%s",
                     name.c_str()));
}

using Reader = std::unique_ptr<Vorn::Events::Event> (*)(const std::string& name, const Vorn::Variant& payload);

Reader readerOf(const std::string& name)
{
    // Built once, on the first call, and reused for every later lookup.
    static const std::string dataStoreChangedName =
        Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformDatastoreChanged>();
    static const std::string stateChangedName =
        Vorn::Events::eventName<Vorn::Platform::Proxy::Events::PlatformStateChanged>();
    static const std::string runStateName = Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>();
    if (name == dataStoreChangedName)
        return dataStoreChanged;
    if (name == stateChangedName)
        return stateChanged;
    if (name == runStateName)
        return taskRunStateChanged;
    if (std::string_view(name).starts_with(queueEmptyPrefix))
        return queueEmpty;
    // No reader: eventFromBus builds a generic event from the payload.
    return nullptr;
}

} // namespace

std::unique_ptr<Vorn::Events::Event> eventFromBus(const std::string& name, const Vorn::Variant& payload)
{
    if (const Reader reader = readerOf(name))
        return reader(name, payload);
    // Any other name becomes a generic proxy event built from the payload alone; the name is not
    // passed to it.
    return std::make_unique<Vorn::Platform::Proxy::Events::Event>(payload);
}

} // namespace VornPlatform::Events
