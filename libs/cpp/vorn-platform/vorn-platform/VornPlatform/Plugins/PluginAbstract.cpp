#include <Vorn/Log/ILog.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform::Plugins {

PluginAbstract::PluginAbstract(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<LogFilter> logFilter)
    : m_log(std::move(log)), m_logFilter(std::move(logFilter))
{
}

PluginAbstract::~PluginAbstract() = default;

std::string PluginAbstract::callText(const std::string& reference, const std::string& operation,
                                     const std::string& params)
{
    return call(reference, operation, params).toJson();
}

PluginAbstract::CallScope::CallScope(PluginAbstract& plugin, std::string call) : m_plugin(plugin)
{
    std::lock_guard lock(m_plugin.m_callsMutex);
    m_entry =
        m_plugin.m_running.insert(m_plugin.m_running.end(), RunningCall{std::move(call), std::this_thread::get_id()});
}

PluginAbstract::CallScope::~CallScope()
{
    std::lock_guard lock(m_plugin.m_callsMutex);
    m_plugin.m_running.erase(m_entry);
    m_plugin.m_callsEnded.notify_all();
}

std::vector<std::string> PluginAbstract::runningCalls() const
{
    std::lock_guard lock(m_callsMutex);
    std::vector<std::string> names;
    for (const RunningCall& call : m_running) {
        names.push_back(call.name);
    }
    return names;
}

std::vector<std::thread::id> PluginAbstract::runningCallThreads() const
{
    std::lock_guard lock(m_callsMutex);
    std::vector<std::thread::id> threads;
    for (const RunningCall& call : m_running) {
        threads.push_back(call.thread);
    }
    return threads;
}

bool PluginAbstract::onlyIgnoredRun(const std::unordered_set<std::thread::id>& ignored) const
{
    for (const RunningCall& call : m_running) {
        if (ignored.count(call.thread) == 0) {
            return false;
        }
    }
    return true;
}

bool PluginAbstract::waitForCalls(std::chrono::milliseconds timeout,
                                  const std::unordered_set<std::thread::id>& ignored) const
{
    std::unique_lock lock(m_callsMutex);
    return m_callsEnded.wait_for(lock, timeout, [&] { return onlyIgnoredRun(ignored); });
}

void PluginAbstract::addServiceProxy(std::shared_ptr<ServiceProxy> proxy)
{
    m_services.push_back(std::move(proxy));
}

} // namespace VornPlatform::Plugins
