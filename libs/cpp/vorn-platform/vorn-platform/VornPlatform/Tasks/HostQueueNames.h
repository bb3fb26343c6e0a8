#pragma once

#include <string>

namespace VornPlatform::Tasks {

/// The queue of the connections of the HTTP server `serverName` a plug-in opens.
std::string httpConnectionQueue(const std::string& serverName);

/// Whether the host, a built-in service or a server makes a queue of that name for itself: the
/// "platform/" queues, the messaging client's connections and the connection queue of every HTTP
/// server a plug-in may open. The names are known before any of them starts, so neither the bus
/// nor the configuration may make such a queue first: its owner would start on a queue with
/// another's worker limit and tasks.
bool isHostQueueName(const std::string& name);

} // namespace VornPlatform::Tasks
