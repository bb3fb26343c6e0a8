#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <Vorn/Export.h>
#include <Vorn/Tasks/RunContext.h>
#include <Vorn/Tasks/TaskOptions.h>
#include <Vorn/UniqueFunction.h>

namespace Vorn::Tasks {

class Queue;
class Manager;
class TaskRun;

/// A piece of work for the task engine: a run callback (true for success), an optional finished
/// callback and options. Built and set up by its owner, then handed to a queue; after that only
/// the engine changes it, under its mutex, and never its name or options: the engine's views read
/// those without the mutex (see Manager::tasksJson), however large a caller made them.
class VORN_API Task {
public:
    using RunCallback = Vorn::UniqueFunction<bool(RunContext&)>;
    using FinishedCallback = Vorn::UniqueFunction<void(FinishContext&)>;

    Task(const std::string& name, RunCallback&& run, FinishedCallback&& finished);
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    ~Task();

    /// Before the task is handed to a queue, as setReference.
    Task& setOptions(const TaskOptions& options);
    const TaskOptions& options() const { return m_options; }
    Task& setReference(std::string_view reference);
    /// For a finished callback that may take long (another component's code, such as a plug-in's
    /// operation): it then runs on the pool thread that ran the task (a cancelled waiting run's on
    /// a pool thread of its own), never on the engine's thread, where
    /// it would hold up the ends of every queue's runs and everyone waiting for them (a cancel,
    /// the stop). The run counts as running until the callback returns.
    Task& setFinishedCallbackMayBlock(bool mayBlock = true);
    bool finishedCallbackMayBlock() const { return m_finishedCallbackMayBlock; }

    int id() const { return m_id; }
    const std::string& name() const { return m_name; }
    const RunCallback& runCallback() const { return m_runCallback; }
    const FinishedCallback& finishedCallback() const { return m_finishedCallback; }

    std::string toJson() const;

private:
    friend class Queue;
    friend class Manager;

    bool isBeingCreated() const { return m_id == 0; }

    int32_t m_id = 0;
    std::string m_name;
    int32_t m_retried = 0;
    int32_t m_attempts = 0;
    std::weak_ptr<TaskRun> m_currentRun;
    std::weak_ptr<Queue> m_queue;
    TaskOptions m_options;
    RunCallback m_runCallback;
    FinishedCallback m_finishedCallback;
    bool m_finishedCallbackMayBlock = false;
};

} // namespace Vorn::Tasks
