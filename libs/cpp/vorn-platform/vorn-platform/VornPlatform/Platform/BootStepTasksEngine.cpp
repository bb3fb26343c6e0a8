#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/HidePrivateStringInJson.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/StopLimit.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <string>
#include <thread>

#include <vector>

namespace VornPlatform {

BootStepTasksEngine::BootStepTasksEngine(Vorn::ServiceLocator& locator,
                                         std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                                         std::shared_ptr<Vorn::TimeSource> time)
    : BootStep("Tasks Engine"), m_locator(locator), m_threads(std::move(threads)),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

BootStepTasksEngine::~BootStepTasksEngine()
{
    // Destroyed without stop (its own start failed, or the platform went away): the engine's
    // thread must not outlive it.
    try {
        stopEngine();
    } catch (...) {
    }
}

void BootStepTasksEngine::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    // Read before the engine starts: a limit the reader refuses stops the boot here.
    m_stopLimit.read(locator);
    const auto log = locator.get<PlatformLog::PlatformLog>();
    const auto events = locator.get<Vorn::Events::IManager>();
    m_engine = std::make_shared<Vorn::Tasks::Manager>(m_threads, log, events);
    locator.add<Vorn::Tasks::Manager>(m_engine);
    m_engine->start();
    m_engine->addQueue(servicesQueue, servicesQueueWorkers);

    const auto config = locator.get<Vorn::Config::Config>();
    const auto taskQueues = config->find("taskQueues");
    const auto queues = taskQueues ? taskQueues->find("queues") : nullptr;
    if (queues) {
        // Configured for the plug-ins' work: open to the bus, unlike the host's own queues.
        for (const auto& [name, node] : queues->nodes()) {
            if (Tasks::isHostQueueName(name)) {
                throw Vorn::GenericException(
                    Vorn::format("Task queue name belongs to the host: a configured queue may not take it | name=%s | "
                                 "section=[taskQueues.queues.%s]",
                                 name.c_str(), name.c_str()));
            }
            // A number the engine checks the range of, read as every typed setting is (its inline
            // comment and the blanks at its end taken away); text that is no number stops the boot here.
            const auto written = Vorn::Config::checkedSetting(*node, "workers", Vorn::Config::ValueType::Limit);
            const int workers = written ? written->value<int>() : 1;
            try {
                m_engine->addQueueAndReturn(name, workers)->setOpenToAll(true);
            } catch (const std::exception& e) {
                // The engine names its queue; the reader of the message needs where it is set.
                throw Vorn::GenericException(std::string(e.what()) + " | " +
                                             Vorn::Config::settingPlace(*node, "workers"));
            }
        }
    }
}

void BootStepTasksEngine::stop()
{
    stopEngine();
}

std::chrono::milliseconds BootStepTasksEngine::stopLimit() const
{
    return m_stopLimit.get(m_locator);
}

void BootStepTasksEngine::stopEngine()
{
    if (!m_engine) {
        return;
    }
    const std::shared_ptr<Vorn::Tasks::Manager> engine = std::move(m_engine);
    if (engine->state() == Vorn::Tasks::Manager::Stopped) {
        return;
    }
    // The engine's stop waits for the last run of each queue, and a run that never ends would
    // hold it there: it waits on a thread of its own, and only the wait below bounds the step.
    const std::shared_ptr<Vorn::Log::ILog> log = m_locator.get<PlatformLog::PlatformLog>();
    Vorn::System::LibraryThread::start(Vorn::Platform::Caller::inProcess(), "", [engine, log] {
        try {
            engine->stopAsync();
        } catch (const std::exception& e) {
            log->error(Vorn::format("Task engine failed to stop | error=%s", e.what()));
        }
    }).detach();
    const std::chrono::milliseconds limit = stopLimit();
    const auto started = m_time->steadyTime();
    bool givenUpEarlier = false;
    m_time->waitUntil(
        started + limit,
        [&] {
            // Its loop held by a finished callback an earlier wait gave up on, or its queues running
            // only work given up on: what it waits for is not waited for again.
            const auto pool = sharedPool(m_locator);
            givenUpEarlier =
                (pool && pool->givenUp(engine->loopThread())) || onlyGivenUpWorkLeft(m_locator, engine->queues());
            return engine->state() == Vorn::Tasks::Manager::Stopped || givenUpEarlier;
        },
        std::chrono::milliseconds(50));
    if (engine->state() == Vorn::Tasks::Manager::Stopped) {
        return;
    }
    std::string running;
    try {
        running = Vorn::Log::hidePrivateStringInJson(
            BootStepTasks::stillRunning(*engine, [](const std::string&) { return true; }));
    } catch (const std::exception& e) {
        running = e.what();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(m_time->steadyTime() - started);
    log->error(Vorn::format(givenUpEarlier ? "Task engine left running with work given up earlier | waited=%llds"
                                           : "Task engine did not stop in time | waited=%llds",
                            static_cast<long long>(waited.count())),
               running, Vorn::Log::DataType(1));
    // Its loop waits for those runs: no later wait waits for them or for it again.
    for (const auto& queue : engine->queues()) {
        giveUpOn(m_locator, queue->runningThreads());
    }
    giveUpOn(m_locator, {engine->loopThread()});
    // Tasks still run on it: it must outlive every owner that would destroy it under them
    // (the service locator is cleared at exit), so it is kept until the process ends.
    static auto* const abandoned = new std::vector<std::shared_ptr<Vorn::Tasks::Manager>>();
    abandoned->push_back(engine);
}

const std::vector<ConfigKey>& BootStepTasksEngine::configKeys()
{
    static const std::vector<ConfigKey> keys = {
        {"taskQueues.queues.*", "workers", ConfigValueType::Limit},
        {"tasks", "engineStopLimit", ConfigValueType::TimeLimit},
        // Read by the "Tasks" stop and the platform's stop of the thread pool.
        {"tasks", "stopLimit", ConfigValueType::TimeLimit},
        {"threads", "stopLimit", ConfigValueType::TimeLimit},
    };
    return keys;
}

} // namespace VornPlatform
