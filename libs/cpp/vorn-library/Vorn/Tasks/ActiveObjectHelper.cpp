#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/IManager.h>

#include <thread>

namespace Vorn::Tasks {

ActiveObjectHelper::ActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log, IManager& tasks, const std::string& queue,
                                       const std::string& taskName, const TaskOptions& options)
    : AbstractActiveObjectHelper(std::move(log))
{
    // Released when the loop returns, or by the finish of a run that never began (its queue was
    // cleared): not only by the finish, which runs on the engine's thread, where a callback the
    // stop gave up on may hold it for good. Neither touches this object after the release.
    auto taskRunning = m_taskRunning;
    auto task = std::make_shared<Task>(
        taskName,
        [this, taskRunning](RunContext&) {
            m_loop.run();
            taskRunning->store(false);
            return true;
        },
        [taskRunning](FinishContext&) { taskRunning->store(false); });
    task->setOptions(options);
    // Set before the task exists: a queue cleared at once may call the finished callback early.
    m_taskRunning->store(true);
    const TaskAddResult added = tasks.addTask(task, queue);
    // An existing task with the same reference would never run this object's loop, and the
    // destructor would wait for it for ever.
    if (added.existingTask)
        throw Vorn::GenericException(
            Vorn::format("Active object task already exists in the queue | queue=%s | reference=%s | taskId=%d",
                         queue.c_str(), options.reference.c_str(), added.id),
            0);
}

ActiveObjectHelper::~ActiveObjectHelper()
{
    m_loop.stopAsync();
    while (m_taskRunning->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace Vorn::Tasks
