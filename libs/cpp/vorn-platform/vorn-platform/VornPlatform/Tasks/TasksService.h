#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/ThreadSafety.h>
#include <VornPlatform/Plugins/StartableBuiltInService.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Events {
class Event;
class IManager;
} // namespace Vorn::Events
namespace Vorn::Log {
class ILog;
}
namespace Vorn::Platform {
class Params;
}
namespace Vorn::Tasks {
class Manager;
class Queue;
class Task;
} // namespace Vorn::Tasks
namespace VornPlatform::Messaging::Broker {
class Manager;
}

namespace VornPlatform::Tasks {

/// The platform service "TaskQueue": the host's task engine on the bus. Plug-ins create and
/// remove queues, add tasks whose runs and finishes call their own operations back, cancel tasks
/// and read states. While started, every run-state change of a tagged task is published on the
/// broker topic "TaskQueue.taskStateChanged". Starts before "Messages": its source must reach the
/// broker before the broker runs. Thread-safe; the engine locks for itself.
/// The callbacks of the tasks it adds reach the bus through a gate that the platform's stop closes
/// before the plug-ins go: a run or finish after that does nothing, so no task outlives the
/// service caller it calls through, whatever queue it was put on.
///
/// A queue made through the bus holds up to its worker count of pool threads while its runs wait
/// (on a PHP worker, a peer): the queues "addQueue" made have at most maxBusWorkersTogether
/// workers together (queues of one worker are not counted), and at most maxBusQueues of them exist
/// at once; beyond either it is refused naming the bound.
///
/// A task added through the bus holds its params and texts until it ends (a delay of a day keeps
/// them a day): at most maxBusTasks of them wait or run at once, holding at most maxBusTaskBytes
/// together; an "addTask" beyond either is refused naming the bound. A task's place is free again
/// as it ends: its last run finished, cancelled, its queue emptied or removed, or the stop.
///
/// Each of these bounds is a Vorn::Platform::Budget: an API client holds at most a quarter of it,
/// the API clients together half; of the workers, one API client holds as many as one queue may
/// have (maxBusWorkers), the clients together twice that. A task's runs and finish call as the
/// caller that added it.
class TasksService : public Plugins::StartableBuiltInService, public std::enable_shared_from_this<TasksService> {
public:
    static constexpr const char* serviceReference = "TaskQueue";
    static constexpr int maxBusWorkers = 10000; // as many as one queue of the engine may have
    /// So that an API client may still make a queue of maxBusWorkers, the plug-ins and another
    /// client beside it.
    static constexpr size_t maxBusWorkersTogether = 3 * static_cast<size_t>(maxBusWorkers);
    static constexpr size_t maxBusQueues = 64;
    /// The longest name of a queue made with addQueue, in bytes.
    static constexpr size_t maxQueueNameBytes = 1024;
    /// Far more than a plug-in keeps waiting; a task of the bus costs about a kilobyte besides its bytes.
    static constexpr size_t maxBusTasks = 100000;
    /// As much as the data store's open transactions may hold.
    static constexpr size_t maxBusTaskBytes = 64 * 1024 * 1024;

    TasksService(std::shared_ptr<Vorn::Tasks::Manager> tasks, std::shared_ptr<Vorn::Log::ILog> log,
                 std::shared_ptr<Messaging::Broker::Manager> broker, std::shared_ptr<Vorn::Events::IManager> events,
                 std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~TasksService() override;

    /// The API stops: the calls that wait for other work to end (cancelTask, removeQueue) stop
    /// waiting and fail with "The platform is stopping", and later ones do not wait. endTasks()
    /// does it too.
    void endWaits();
    /// The stop drops the tasks that wait: new tasks are refused, and from now on a task's
    /// finished operation is called only after a run under way, not for a task cancelled before
    /// its run began (the stop cancels thousands at once, and each call would go to a plug-in
    /// about to go).
    void dropWaitingTasks();
    /// As the stop begins, before the services they call stop: refuses the outside clients' new
    /// tasks and cancels those they added, so none plans its next repetition or retry, and a finish
    /// that follows no run calls nobody; the runs under way end as they will. A plug-in's tasks are
    /// its own to end at its stop. Returns how many were cancelled before their runs began.
    std::size_t cancelOutsideClientsTasks();
    /// Ends the tasks this service added: refuses new ones, makes the callbacks of the existing
    /// ones inert and cancels them. Waits up to `limit` for the calls their callbacks are still
    /// making, but not for those on a thread `givenUp` names (an earlier wait of the stop gave up
    /// on its work). Returns the threads of the calls it waited for in vain.
    std::vector<std::thread::id> endTasks(std::chrono::milliseconds limit,
                                          const std::function<bool(std::thread::id)>& givenUp = {});

protected:
    void onStartService() override;
    void onStopService() override;

private:
    class AddedTasks;
    class CallGate;
    class SharedNames;
    class StopWaits;
    struct TaskCalls;

    std::string addTask(const Vorn::Platform::Params& params);
    void addQueue(const Vorn::Platform::Params& params);
    /// True for a task added through this service; false when nothing of the task runs, so there
    /// is nothing to cancel; throws for a running task of the host's own (the caller's mistake,
    /// named after `operation`).
    bool cancellable(int32_t id, const char* operation);
    /// The named queue, when it is open to the bus: made through this service or configured for
    /// the plug-ins. One the host, a built-in service or a server made is refused: tasks of others
    /// on it, or its removal, would hold up or take away what its maker runs there. Null for a
    /// missing queue unless `mustExist`. Both refusals are the caller's mistake, named after
    /// `operation`.
    std::shared_ptr<Vorn::Tasks::Queue> openQueue(const std::string& name, const char* operation,
                                                  bool mustExist = true) const;
    void publish(const Vorn::Events::Event& event);

    std::shared_ptr<Vorn::Tasks::Manager> m_tasks;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Messaging::Broker::Manager> m_broker;
    std::shared_ptr<Vorn::Events::IManager> m_events;
    std::shared_ptr<Vorn::TimeSource> m_time; // bounds the wait for the calls of ended tasks
    std::shared_ptr<CallGate> m_gate;
    /// The tasks added through this service, by id; seen by the tasks, which take
    /// each entry out as its task goes.
    std::shared_ptr<AddedTasks> m_added;
    std::unique_ptr<SharedNames> m_names; // of the tasks' call targets
    /// What refusals and the budget of addTask name as its address.
    Vorn::Platform::Operation m_addTaskWhere;
    /// What the tasks of the bus that have not ended hold; shared with their run callbacks, which
    /// may outlive the service.
    std::shared_ptr<Vorn::Platform::Budget> m_budget;
    /// The queues "addQueue" made, and the workers of those with more than one.
    std::shared_ptr<Vorn::Platform::Budget> m_busQueueBudget;
    std::shared_ptr<Vorn::Platform::Budget> m_busWorkerBudget;
    std::unique_ptr<StopWaits> m_waits;
    /// The queues "addQueue" made, with their workers; those gone from the engine leave at the next one.
    Vorn::Mutex m_busQueuesMutex;
    struct BusQueue {
        Vorn::Platform::Budget::Share place;
        Vorn::Platform::Budget::Share workers;
    };
    std::map<std::string, BusQueue> m_busQueues VORN_GUARDED_BY(m_busQueuesMutex);
    std::mutex m_connectionsMutex;
    std::vector<Vorn::Events::Connection> m_connections;
    bool m_sourceAdded = false;
};

} // namespace VornPlatform::Tasks
