#pragma once

#include <Vorn/Export.h>
#include <Vorn/Tasks/RunContext.h>

namespace Vorn::Tasks {

class Manager;
class TaskRun;

/// The engine's run context: answers from the executing run, read under the engine's mutex, so a
/// run callback may poll canceled() from its pool thread at any time.
class VORN_API RunContextImpl : public RunContext {
public:
    RunContextImpl(Manager& manager, const TaskRun& run) : m_run(run), m_manager(manager) {}
    RunContextImpl(const RunContextImpl&) = default;
    ~RunContextImpl() override;

    int id() const override;
    bool canceled() const override;

private:
    const TaskRun& m_run;
    Manager& m_manager;
};

} // namespace Vorn::Tasks
