#include <VornPlatform/Messaging/Client/Service.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>

namespace VornPlatform::Tasks {

namespace {

constexpr std::string_view hostQueuePrefix = "platform/";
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

std::shared_ptr<Vorn::Tasks::Queue> queueOpenToBus(Vorn::Tasks::Manager& tasks, const std::string& name, bool mustExist)
{
    std::shared_ptr<Vorn::Tasks::Queue> queue = tasks.queue(name, mustExist);
    if (queue && !queue->openToAll()) {
        throw Vorn::InvalidOperationException(
            Vorn::format("The queue belongs to the host: the bus may not add tasks to it, empty or remove it | name=%s",
                         name.c_str()));
    }
    return queue;
}

} // namespace VornPlatform::Tasks
