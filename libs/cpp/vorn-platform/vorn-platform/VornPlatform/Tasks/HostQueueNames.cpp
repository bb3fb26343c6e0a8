/*
 * Tells queue names the host keeps for itself from those the bus may make. A name is the host's if
 * it starts with "platform/", ends with " Connections" or equals the messaging client's connection
 * queue.
 */
#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <string_view>

namespace VornPlatform::Tasks {

namespace {

constexpr std::string_view hostQueuePrefix = "platform/";
// Both functions use this suffix, so every name httpConnectionQueue builds, such as "api
// Connections" for "api", passes the ends_with test.
constexpr std::string_view httpConnectionQueueSuffix = " Connections";

} // namespace

std::string httpConnectionQueue(const std::string& serverName)
{
    return serverName + std::string(httpConnectionQueueSuffix);
}

bool isHostQueueName(const std::string& name)
{
    const std::string_view view = name;
    return view.starts_with(hostQueuePrefix) || view.ends_with(httpConnectionQueueSuffix) ||
           view == Messaging::Client::Service::connectionQueue;
}

} // namespace VornPlatform::Tasks
