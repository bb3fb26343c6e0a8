#pragma once

#include <Vorn/Events/Event.h>
#include <Vorn/Events/EventName.h>
#include <Vorn/Export.h>
#include <Vorn/Tasks/TaskRun.h>

namespace Vorn::Tasks {

class Queue;

/// Raised on every change of a run's state. It carries the run as it was right after the change:
/// handlers are called after the engine has released its mutex, when the live run may have moved
/// on, and they may call back into the engine.
class VORN_API EventTaskRunStateChanged : public Vorn::Events::Event {
public:
    EventTaskRunStateChanged(const Queue& queue, const TaskRun& run) : Event(std::nullopt), m_queue(queue), m_run(run)
    {
    }
    ~EventTaskRunStateChanged() override;

    const Queue& m_queue;
    TaskRun m_run;
};

} // namespace Vorn::Tasks

template <> inline std::string Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>()
{
    return "Vorn::Tasks::EventTaskRunStateChanged";
}
