#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/StopLimit.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace VornPlatform {

namespace {

std::string runningIn(Vorn::Tasks::Manager& engine, const std::vector<std::shared_ptr<Vorn::Tasks::Queue>>& queues)
{
    return BootStepTasks::stillRunning(engine, [&](const std::string& name) {
        return std::any_of(queues.begin(), queues.end(), [&](const auto& queue) { return queue->name() == name; });
    });
}

} // namespace

std::string BootStepTasks::stillRunning(Vorn::Tasks::Manager& engine,
                                        const std::function<bool(const std::string& queue)>& included)
{
    // Only the names of the runs not ended, each cut short: the whole list (its finished runs with a
    // caller's megabytes of names) written and read back would hold the stop far past its limit.
    std::string description;
    for (const auto& [queue, names] : engine.unfinishedRunNames(maxNameBytes)) {
        if (!included(queue)) {
            continue;
        }
        description += queue + ": ";
        for (const std::string& name : names) {
            description += name + ", ";
        }
        description += "\n";
    }
    return description;
}

BootStepTasks::BootStepTasks(Vorn::ServiceLocator& locator, std::chrono::milliseconds warningPeriod,
                             std::chrono::milliseconds waitLimit, std::shared_ptr<Vorn::TimeSource> time)
    : BootStep("Tasks"), m_locator(locator), m_warningPeriod(warningPeriod),
      m_stopLimit("tasks", "stopLimit", waitLimit), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

void BootStepTasks::start()
{
    m_stopLimit.read(m_locator);
}

void BootStepTasks::beginStop()
{
    Vorn::ServiceLocator& locator = m_locator;
    if (!locator.has<Tasks::TasksService>()) {
        return;
    }
    // The outside clients' tasks are cancelled, so none plans its next repetition or retry: such a
    // task would otherwise run on while the services step stops the services it calls, and fail at
    // each run. A plug-in's own tasks (and the host's) go as their owners stop.
    if (const std::size_t cancelled = locator.get<Tasks::TasksService>()->cancelOutsideClientsTasks(); cancelled != 0) {
        m_dropped.emplace_back("tasks of API clients", cancelled);
    }
}

void BootStepTasks::stop()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<Vorn::Log::ILog>();
    const auto deadline = m_time->steadyTime() + stopLimit();
    const std::shared_ptr<Tasks::TasksService> bus =
        locator.has<Tasks::TasksService>() ? locator.get<Tasks::TasksService>() : nullptr;
    // Done as the stop began; again for a stop that did not begin so.
    if (bus) {
        bus->dropWaitingTasks();
    }
    waitForQueues(*log, *locator.get<Vorn::Tasks::Manager>(), deadline);

    // Tasks added through the bus may sit on any queue, "platform/services" too, and call the
    // plug-ins through the built-in plug-in: they end here, before the plug-ins go.
    if (bus) {
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(deadline - m_time->steadyTime()));
        // A call an earlier wait gave up on is not waited for again, and one this wait gives up on
        // is not waited for by the later steps (the plug-ins' unloading, the engine's stop).
        const auto pool = sharedPool(locator);
        const std::vector<std::thread::id> stillCalling =
            bus->endTasks(left, [&pool](std::thread::id thread) { return pool && pool->givenUp(thread); });
        if (!stillCalling.empty()) {
            log->error("Tasks of the bus still calling at stop, the stop goes on without them");
            giveUpOn(locator, stillCalling);
        }
    }
}

std::chrono::milliseconds BootStepTasks::stopLimit() const
{
    return m_stopLimit.get(m_locator);
}

void BootStepTasks::dropWaiting(Vorn::Tasks::Manager& engine,
                                const std::function<bool(const Vorn::Tasks::Queue&)>& which)
{
    for (const auto& queue : engine.queues()) {
        if (queue->name() == BootStepTasksEngine::servicesQueue || !which(*queue)) {
            continue;
        }
        const size_t cancelled = queue->clear();
        if (cancelled == 0) {
            continue;
        }
        const auto listed = std::find_if(m_dropped.begin(), m_dropped.end(),
                                         [&](const auto& entry) { return entry.first == queue->name(); });
        if (listed != m_dropped.end()) {
            listed->second += cancelled;
        } else {
            m_dropped.emplace_back(queue->name(), cancelled);
        }
    }
}

void BootStepTasks::waitForQueues(Vorn::Log::ILog& log, Vorn::Tasks::Manager& engine,
                                  Vorn::TimeSource::SteadyPoint deadline)
{
    dropWaiting(engine, [](const Vorn::Tasks::Queue&) { return true; });
    std::vector<std::shared_ptr<Vorn::Tasks::Queue>> queues;
    for (const auto& queue : engine.queues()) {
        if (queue->name() != BootStepTasksEngine::servicesQueue) {
            queues.push_back(queue);
        }
    }
    // One line for all, what the start of the stop dropped with it: tasks live in memory only,
    // and a stop with thousands queued would otherwise fill the log with them.
    size_t dropped = 0;
    std::string droppedIn;
    for (const auto& [queue, cancelled] : std::exchange(m_dropped, {})) {
        dropped += cancelled;
        droppedIn += queue + ": " + std::to_string(cancelled) + "\n";
    }
    if (dropped != 0) {
        log.notice(Vorn::format("Tasks waiting at stop were cancelled | count=%zu", dropped), droppedIn,
                   Vorn::Log::DataType(1));
    }
    // Paced and bounded on the clock, not by counting the pauses: a pass that takes long (the
    // engine busy ending thousands of runs) must not stretch the limit.
    const auto started = m_time->steadyTime();
    auto nextWarning = started + m_warningPeriod;
    std::string lastDescription;
    for (;;) {
        // A queue whose runs an earlier step gave up on (a server that did not stop in time) is
        // not waited for again.
        std::erase_if(queues,
                      [this](const auto& queue) { return queue->empty() || onlyGivenUpWorkLeft(m_locator, {queue}); });
        if (queues.empty()) {
            return;
        }
        const auto now = m_time->steadyTime();
        if (now >= nextWarning) {
            const std::string description = runningIn(engine, queues);
            if (description != lastDescription) {
                log.warning("Some tasks are taking long to finish", Vorn::Log::hidePrivateStringInJson(description),
                            Vorn::Log::DataType(1));
                lastDescription = description;
            }
            nextWarning += m_warningPeriod;
        }
        if (now >= deadline) {
            log.error("Tasks still running at stop, the stop goes on without them",
                      Vorn::Log::hidePrivateStringInJson(runningIn(engine, queues)), Vorn::Log::DataType(1));
            for (const auto& queue : queues) {
                giveUpOn(m_locator, queue->runningThreads());
            }
            return;
        }
        m_time->sleepFor(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(100), deadline - now));
    }
}

} // namespace VornPlatform
