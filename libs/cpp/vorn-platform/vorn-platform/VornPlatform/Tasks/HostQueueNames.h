#pragma once

#include <memory>
#include <string>

namespace Vorn::Tasks {
class Manager;
class Queue;
} // namespace Vorn::Tasks

namespace VornPlatform::Tasks {

/// The queue of the connections of the HTTP server `serverName` a plug-in opens.
std::string httpConnectionQueue(const std::string& serverName);

/// Whether the host, a built-in service or a server makes a queue of that name for itself: the
/// "platform/" queues, the messaging client's connections and the connection queue of every HTTP
/// server a plug-in may open. The names are known before any of them starts, so neither the bus
/// nor the configuration may make such a queue first: its owner would start on a queue with
/// another's worker limit and tasks.
bool isHostQueueName(const std::string& name);

/// The named queue, when the bus may put work on it: made through the bus or configured for the
/// plug-ins. One the host, a built-in service or a server made is refused (Vorn::InvalidOperationException):
/// tasks of others on it, or its removal, would hold up or take away what its maker runs there.
/// Null for a missing queue unless `mustExist`.
std::shared_ptr<Vorn::Tasks::Queue> queueOpenToBus(Vorn::Tasks::Manager& tasks, const std::string& name,
                                                   bool mustExist);

} // namespace VornPlatform::Tasks
