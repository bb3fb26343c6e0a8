#pragma once

#include <memory>
#include <string>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskRun.h>

namespace Vorn::Tasks {

/// How the rest of the system adds tasks and queues to the task engine.
class IManager {
public:
    virtual ~IManager() = default;
    virtual TaskAddResult addTask(std::shared_ptr<Task> task, const std::string& queue) = 0;
    /// Returns once nothing of the task runs any more.
    virtual void cancelTask(int taskId) = 0;
    /// True when nothing of the task runs any more; false while a running run was asked to cancel.
    virtual bool cancelTaskAsync(int taskId) = 0;
    virtual bool queueExists(const std::string& name) = 0;
    virtual void addQueue(const std::string& name, int maxWorkers) = 0;
    virtual void removeQueue(const std::string& name) = 0;
};

} // namespace Vorn::Tasks
