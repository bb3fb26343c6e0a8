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

void PluginAbstract::addServiceProxy(std::shared_ptr<ServiceProxy> proxy)
{
    m_services.push_back(std::move(proxy));
}

} // namespace VornPlatform::Plugins
