#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/ServiceProxy.h>
#include <Vorn/Tasks/IManager.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vorn::Platform {
class CallbacksService;
class IServiceCaller;
} // namespace Vorn::Platform

namespace Vorn::Platform::Proxy::Tasks {

struct QueueOptions {
    std::string name;
    int32_t maxWorkers = 1;
};

/// The host's task engine ("TaskQueue") as a task engine of the plug-in: queues and scheduling
/// live in the host, the task bodies stay in the plug-in. Adding a task registers its run and
/// finish functions in the plug-in's callbacks service and hands the host the two callback
/// operations; they stay registered until the last finish. Must be owned by a std::shared_ptr
/// before addTask; the callbacks service is owned elsewhere (the plug-in), and addTask throws
/// once it is gone. Every operation is one synchronous service call; no lock.
class VORN_API Proxy : public ServiceProxy, public Vorn::Tasks::IManager {
public:
    static constexpr const char* defaultReference = "TaskQueue";

    Proxy(IServiceCaller& caller, std::shared_ptr<CallbacksService> callbacks,
          const std::string& reference = defaultReference);
    ~Proxy() override;

    Vorn::Tasks::TaskAddResult addTask(std::shared_ptr<Vorn::Tasks::Task> task, const std::string& queue) override;
    void cancelTask(int taskId) override;
    bool cancelTaskAsync(int taskId) override;
    bool queueExists(const std::string& name) override;
    void addQueue(const std::string& name, int maxWorkers) override;
    void addQueue(const QueueOptions& options);
    void removeQueue(const std::string& name) override;
    void removeQueueAsync(const std::string& name);
    void emptyQueueAsync(const std::string& queue);
    /// The engine's document of queues and runs as JSON text.
    std::string getInfo();
    std::string getTasksByTag(int32_t tag, int32_t states);
    /// {-1, 0} when the host does not know the task.
    Vorn::Tasks::TaskRunInfo getTaskRunInfo(int taskId);

private:
    // Weak: the callbacks registered for a task hold this proxy, so a strong link back would keep
    // both alive for ever when the host never delivers the task's last finish.
    std::weak_ptr<CallbacksService> m_callbacks;
};

} // namespace Vorn::Platform::Proxy::Tasks
