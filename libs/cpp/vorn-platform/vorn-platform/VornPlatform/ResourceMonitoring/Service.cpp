#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/ResourceMonitoring/Monitor.h>
#include <VornPlatform/ResourceMonitoring/Service.h>
#include <VornPlatform/Tasks/HostQueueNames.h>

#include <vector>

namespace VornPlatform::ResourceMonitoring {

Service::Service(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                 std::chrono::milliseconds idleLimit, std::shared_ptr<Vorn::TimeSource> time)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_idleLimit(idleLimit),
      m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
    setReference("ResourceMonitor");
    on("createMonitor", [this](const Vorn::Variant& params) { return std::to_string(createMonitor(params)); });
    on("nextSampleBatch", [this](const Vorn::Variant& params) { return nextSampleBatch(params); });
}

Service::~Service()
{
    try {
        onStopService();
    } catch (...) {
    }
}

int32_t Service::createMonitor(const Vorn::Variant& params)
{
    MonitorSettings settings = MonitorSettings::fromJson(params);
    // The caller is on the bus: the monitor's task goes only where the bus may put tasks. On a queue
    // the host keeps for its own work, a flood of monitors would hold most of its workers sampling
    // and slow what the host runs there (the data store's callers waited); on a plug-in's queue they
    // take only that queue's workers. A missing queue fails in addTask.
    if (const auto engine = std::dynamic_pointer_cast<Vorn::Tasks::Manager>(m_tasks))
        Tasks::queueOpenToBus(*engine, settings.queue, false);
    auto monitor = std::make_shared<Monitor>(m_log, m_tasks, std::move(settings), m_idleLimit, m_time);
    const int32_t id = monitor->start();
    std::vector<std::shared_ptr<Monitor>> ended;
    std::lock_guard<std::mutex> lock(m_monitorsMutex);
    // Monitors that ended themselves leave the table here.
    for (auto it = m_monitors.begin(); it != m_monitors.end();) {
        if (it->second->expired()) {
            ended.push_back(std::move(it->second));
            it = m_monitors.erase(it);
        } else {
            ++it;
        }
    }
    m_monitors.insert_or_assign(id, std::move(monitor));
    return id;
}

std::string Service::nextSampleBatch(const Vorn::Variant& params)
{
    const int32_t id = static_cast<int32_t>(static_cast<int>(params));
    std::shared_ptr<Monitor> monitor;
    {
        std::lock_guard<std::mutex> lock(m_monitorsMutex);
        const auto found = m_monitors.find(id);
        if (found == m_monitors.end())
            return "{}";
        monitor = found->second;
        if (monitor->expired())
            m_monitors.erase(found);
    }
    if (monitor->expired())
        return "{}";
    return monitor->nextSampleBatch().toJson();
}

void Service::onStopService()
{
    std::unordered_map<int32_t, std::shared_ptr<Monitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(m_monitorsMutex);
        monitors.swap(m_monitors);
    }
    for (auto& [id, monitor] : monitors)
        monitor->stop();
}

} // namespace VornPlatform::ResourceMonitoring
