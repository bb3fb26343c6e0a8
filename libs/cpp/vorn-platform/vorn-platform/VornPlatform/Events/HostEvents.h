#pragma once

#include <memory>
#include <string>

namespace Vorn {
class Variant;
}
namespace Vorn::Events {
class Event;
}

namespace VornPlatform::Events {

/// The event that a raise from the bus (a plug-in, the RPC or HTTP API) hands to the handlers of
/// `name`. The host raises some names itself, and its handlers of them (the log's level watch, the
/// broker's stop, the task service's messages) expect the host's own event:
/// - "DataStore.change": the payload must be {"affectedKeys":[text, ...]}, read into the data
///   store's event;
/// - "platform.stateChanged": refused, only the host knows of its own boot and stop;
/// - "tasks.queueEmpty." and a queue's name: {}, as the task engine raises it;
/// - the task engine's run-state event: refused, its event carries a run of one of the engine's
///   queues, which no payload can name.
/// Any other name carries the payload as it came. A payload of another form is refused with
/// Vorn::InvalidOperationException naming the event, the form it needs and what came.
std::unique_ptr<Vorn::Events::Event> eventFromBus(const std::string& name, const Vorn::Variant& payload);

} // namespace VornPlatform::Events
