/*
 * Exposes a process pool as the "PhpDaemon" service with the "MetricsProvider" interface:
 * "recycle" forwards to the pool's recycle, and "getMetrics" wraps the pool's metrics JSON under
 * "/PhpWorkers".
 */
#include <Vorn/Json/Object.h>
#include <VornPlatform/Plugins/PhpDaemon/PhpDaemonService.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

namespace VornPlatform::Plugins::PhpDaemon {

PhpDaemonService::PhpDaemonService(std::shared_ptr<ProcessManager> pool) : m_pool(std::move(pool))
{
    setReference("PhpDaemon");
    addInterface("MetricsProvider");
    on("recycle", [this] { m_pool->recycle(); });
    on("getMetrics", [this] { return Vorn::Json::Object().addJson("/PhpWorkers", m_pool->metricsJson()).toJson(); });
}

} // namespace VornPlatform::Plugins::PhpDaemon
