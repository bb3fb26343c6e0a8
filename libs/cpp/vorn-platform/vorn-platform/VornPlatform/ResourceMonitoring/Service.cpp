#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/ResourceMonitoring/Monitor.h>
#include <VornPlatform/ResourceMonitoring/Service.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace VornPlatform::ResourceMonitoring {

Service::Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                 std::chrono::milliseconds idleLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_idleLimit(idleLimit),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()),
      m_budget(Vorn::Platform::Budget::create({"resource monitors",
                                               "a monitor ends once its samples go unfetched for the idle limit",
                                               "monitors", maxMonitors, 0})),
      m_keptBudget(
          Vorn::Platform::Budget::create({"bytes kept by resource monitors",
                                          "a fetch (nextSampleBatch) frees a monitor's samples", "", 0, maxKeptBytes}))
{
    setReference("ResourceMonitor");
    using Vorn::Platform::Param;
    // A process or group of no name (null reads as "") names nothing to watch: the caller's mistake.
    const auto named = [](const char* expected) {
        return Param::text("")
            .takingScalars()
            .atMostBytes(maxNameBytes)
            .checkedBy(expected, [](const Vorn::Variant& name, std::string&) { return !name.string().empty(); });
    };
    // Every member is required. The period is any whole number of seconds from 1 (0 would sample
    // without a pause), as the monitor's task repeats after it.
    const Vorn::Platform::ParamList settings = {
        Param::text("queue").takingScalars().atMostBytes(maxNameBytes),
        Param::integer("sampleGatheringPeriod", 1, std::numeric_limits<int32_t>::max()).takingText(),
        Param::object(
            "monitorConfig",
            {Param::boolean("monitorCPU"), Param::boolean("monitorMemory"), Param::boolean("monitorDisks"),
             Param::array("processes", named("a process name, not empty")).atMostBytes(maxNameListBytes),
             Param::array("processGroups", named("a process name pattern, not empty")).atMostBytes(maxNameListBytes)}),
    };
    on("createMonitor", settings, [this](const Vorn::Platform::Params& params) {
        Vorn::Variant read = Vorn::Variant::makeMap();
        read.setAt("queue", params.value("queue"));
        read.setAt("sampleGatheringPeriod", params.value("sampleGatheringPeriod"));
        read.setAt("monitorConfig", params.value("monitorConfig"));
        return std::to_string(createMonitor(MonitorSettings::fromJson(read)));
    });
    // The params are the monitor's id alone.
    on("nextSampleBatch", {Param::integerOf<int32_t>("")},
       [this](const Vorn::Platform::Params& params) { return nextSampleBatch(params.integerAs<int32_t>("")); });
}

Service::~Service()
{
    try {
        onStopService();
    } catch (...) {
    }
}

int32_t Service::createMonitor(MonitorSettings settings)
{
    // Any queue that exists takes the monitor's task, "platform/services" too: what bounds the
    // sampling runs on a queue is the number of monitors, not the queue's name. A missing queue
    // fails in addTask, and is answered as the caller's mistake.
    std::vector<Held> ended;
    Vorn::Platform::Budget::Share share;
    Vorn::Platform::Budget::Share kept;
    {
        Vorn::MutexLock lock(m_monitorsMutex);
        // Monitors that ended themselves leave the table here, and give their places back.
        for (auto it = m_monitors.begin(); it != m_monitors.end();) {
            if (it->second.monitor->expired()) {
                ended.push_back(std::move(it->second));
                it = m_monitors.erase(it);
            } else {
                ++it;
            }
        }
        // Taken before the monitor starts, which calls the task engine without the lock.
        share = m_budget->take({reference(), "createMonitor", ""}, 1, 0,
                               Vorn::format("idleLimitMs=%lld", static_cast<long long>(m_idleLimit.count())));
        // Its bytes, counted by the monitor as it keeps them, from its start.
        kept = m_keptBudget->take({reference(), "createMonitor", ""}, 0, 0);
    }
    std::shared_ptr<Monitor> monitor;
    int32_t id = 0;
    try {
        monitor = std::make_shared<Monitor>(m_log, m_tasks, std::move(settings), m_idleLimit, m_time, std::move(kept));
        id = monitor->start();
    } catch (const Vorn::GenericException& e) {
        // A queue the caller named that does not exist is the caller's mistake, not the host's.
        if (std::string_view(e.what()).starts_with("Task queue not found")) {
            throw Vorn::Platform::InvalidOperationException(e.what(), Vorn::Variant(),
                                                            {reference(), "createMonitor", ""});
        }
        throw;
    }
    Vorn::MutexLock lock(m_monitorsMutex);
    m_monitors.insert_or_assign(id, Held{std::move(monitor), std::move(share)});
    return id;
}

std::string Service::nextSampleBatch(int32_t id)
{
    std::shared_ptr<Monitor> monitor;
    {
        Vorn::MutexLock lock(m_monitorsMutex);
        const auto found = m_monitors.find(id);
        if (found == m_monitors.end())
            return "{}";
        monitor = found->second.monitor;
        if (monitor->expired())
            m_monitors.erase(found);
    }
    if (monitor->expired())
        return "{}";
    return monitor->nextSampleBatch().toJson();
}

void Service::onStopService()
{
    std::unordered_map<int32_t, Held> monitors;
    {
        Vorn::MutexLock lock(m_monitorsMutex);
        monitors.swap(m_monitors);
    }
    for (auto& [id, held] : monitors)
        held.monitor->stop();
}

} // namespace VornPlatform::ResourceMonitoring
