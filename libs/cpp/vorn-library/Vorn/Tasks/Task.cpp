/*
 * Defines the out-of-line members of Task and TaskRun. A task takes over its run and finished
 * callbacks, and its setters return the task so that calls chain while it is set up. A run reports
 * a duration only once it has succeeded or failed.
 */
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/Tasks/TaskRun.h>

namespace Vorn::Tasks {

Task::Task(const std::string& name, RunCallback&& run, FinishedCallback&& finished)
    : m_name(name), m_runCallback(std::move(run)), m_finishedCallback(std::move(finished))
{
}

Task::~Task() = default;

Task& Task::setOptions(const TaskOptions& options)
{
    m_options = options;
    return *this;
}

Task& Task::setReference(std::string_view reference)
{
    // Only the reference changes, so a later setOptions call replaces it again.
    m_options.reference = reference;
    return *this;
}

Task& Task::setFinishedCallbackMayBlock(bool mayBlock)
{
    m_finishedCallbackMayBlock = mayBlock;
    return *this;
}

TaskRun::TaskRun(std::shared_ptr<Task> task, std::chrono::system_clock::time_point runAt,
                 std::chrono::steady_clock::time_point due)
    : m_task(std::move(task)), m_runAt(runAt), m_due(due)
{
}

std::chrono::milliseconds TaskRun::duration() const
{
    // A run with neither the Succeeded nor the Failed bit answers zero.
    if (!(m_state & (Succeeded | Failed)))
        return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_finished - m_started);
}

EventTaskRunStateChanged::~EventTaskRunStateChanged() = default;

} // namespace Vorn::Tasks
