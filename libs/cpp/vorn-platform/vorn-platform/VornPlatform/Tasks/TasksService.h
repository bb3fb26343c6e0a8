#pragma once

#include <Vorn/Events/Connection.h>
#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vorn::Events {
class Event;
class IManager;
} // namespace Vorn::Events
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Tasks {
class Manager;
}
namespace VornPlatform::Messaging::Broker {
class Manager;
}

namespace VornPlatform::Tasks {

/// The platform service "TaskQueue": the host's task engine on the bus. Plug-ins create and
/// remove queues, add tasks whose runs and finishes call their own operations back, cancel tasks
/// and read states. While started, every run-state change of a tagged task is published on the
/// broker topic "TaskQueue.taskStateChanged". Starts before "Messages": its source must reach the
/// broker before the broker runs. Thread-safe; the engine locks for itself.
class TasksService : public Plugins::StartableBuiltInService, public std::enable_shared_from_this<TasksService> {
public:
    static constexpr const char* serviceReference = "TaskQueue";

    TasksService(std::shared_ptr<Vorn::Tasks::Manager> tasks, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Messaging::Broker::Manager> broker, std::shared_ptr<Vorn::Events::IManager> events);
    ~TasksService() override;

protected:
    void onStartService() override;
    void onStopService() override;

private:
    std::string addTask(const Vorn::Variant& params);
    void publish(const Vorn::Events::Event& event);

    std::shared_ptr<Vorn::Tasks::Manager> m_tasks;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Messaging::Broker::Manager> m_broker;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    std::mutex m_connectionsMutex;
    std::vector<Vorn::Events::Connection> m_connections;
    bool m_sourceAdded = false;
};

} // namespace VornPlatform::Tasks
