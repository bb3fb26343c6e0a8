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
    m_entry = m_plugin.m_running.insert(m_plugin.m_running.end(), std::move(call));
}

PluginAbstract::CallScope::~CallScope()
{
    std::lock_guard lock(m_plugin.m_callsMutex);
    m_plugin.m_running.erase(m_entry);
    if (m_plugin.m_running.empty()) {
        m_plugin.m_callsEnded.notify_all();
    }
}

std::vector<std::string> PluginAbstract::runningCalls() const
{
    std::lock_guard lock(m_callsMutex);
    return {m_running.begin(), m_running.end()};
}

bool PluginAbstract::waitForCalls(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_callsMutex);
    return m_callsEnded.wait_for(lock, timeout, [this] { return m_running.empty(); });
}

void PluginAbstract::addServiceProxy(std::shared_ptr<ServiceProxy> proxy)
{
    m_services.push_back(std::move(proxy));
}

} // namespace VornPlatform::Plugins
