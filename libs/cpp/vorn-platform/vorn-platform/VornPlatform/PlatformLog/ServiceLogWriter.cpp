/*
 * Forwards log batches to a plug-in service through its proxy and names the writer after the
 * owning plug-in and the service's reference. Each batch goes out as a "writeLog" data call made
 * as the in-process host.
 */
#include <Vorn/Platform/Caller.h>
#include <VornPlatform/PlatformLog/ServiceLogWriter.h>
#include <VornPlatform/Plugins/PluginAbstract.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform::PlatformLog {

ServiceLogWriter::ServiceLogWriter(std::shared_ptr<Plugins::ServiceProxy> service) : m_service(std::move(service)) {}

std::string ServiceLogWriter::name() const
{
    const auto owner = m_service->plugin();
    // A service with no owning plug-in gives an empty plug-in part, so the name becomes "."
    // followed by the reference, e.g. ".svc".
    const std::string plugin = owner != nullptr ? owner->name() : std::string();
    return plugin + "." + m_service->reference();
}

void ServiceLogWriter::writeLog(const std::string& batchJson)
{
    // The host's own work, whichever thread hands the batch over.
    const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
    m_service->callData("writeLog", batchJson);
}

} // namespace VornPlatform::PlatformLog
