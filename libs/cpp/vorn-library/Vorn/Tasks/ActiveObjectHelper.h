#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <Vorn/Async/AbstractActiveObjectHelper.h>
#include <Vorn/Tasks/TaskOptions.h>

namespace Vorn::Tasks {

class IManager;

/// An active object whose loop runs as one long task of the task engine, occupying one worker of
/// its queue for its whole life. Cancel requests are not watched: destruction ends the loop.
/// Must not be destroyed on the engine thread or on the loop's own thread.
class VORN_API ActiveObjectHelper : public Vorn::Async::AbstractActiveObjectHelper {
public:
    ActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log, IManager& tasks, const std::string& queue,
                       const std::string& taskName, const TaskOptions& options = TaskOptions());
    ~ActiveObjectHelper() override;

private:
    /// Shared with the task's callbacks, which may outlive this object.
    std::shared_ptr<std::atomic<bool>> m_taskRunning = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Vorn::Tasks
