/*
 * Starts a periodic metrics sender when [metricsMonitor] enable is true, and stops it at shutdown.
 * start reads the settings, naming the configuration place of a bad baseUrl or path, and turns the
 * sender off with a warning when the period is not positive. It then builds a Metrics::Monitor
 * around a gather callback that returns a JSON document: the "Platform" service's own metrics when
 * that service exists, otherwise an array built from the thread pool, the platform log and each
 * MetricsProvider service. stop stops and drops the monitor, so a second stop does nothing.
 */
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Variant.h>
#include <VornPlatform/Metrics/Monitor.h>
#include <VornPlatform/Platform/BootStepMetrics.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform {

namespace {

/// The "Platform" service's metrics document when that service is there; otherwise the same
/// document built from the host's own providers: the thread pool, the platform log and every
/// "MetricsProvider" service.
std::string platformMetrics(const std::shared_ptr<Plugins::Manager>& plugins,
                            const std::shared_ptr<Vorn::Async::Threads::Manager>& threads,
                            const std::shared_ptr<PlatformLog::PlatformLog>& log)
{
    // When serviceProxy returns a proxy, its getMetrics reply is the whole document and the local
    // array below is never built.
    if (const auto platform = plugins->serviceProxy("Platform", false)) {
        return platform->callData("getMetrics", "{}").toJson();
    }
    // Elements are joined by hand: each later one adds a comma only when array holds more than the
    // opening bracket. With a pool, a log and one provider the result is
    // [{pool},{log},{provider}]; with none of them it is "[]".
    std::string array = "[";
    if (threads) {
        const Vorn::Async::Threads::Metrics pool = threads->metrics();
        Vorn::Json::Object counters;
        counters.add("activeThreads", static_cast<long long>(pool.activeThreads));
        counters.add("busyThreads", static_cast<long long>(pool.busyThreads));
        counters.add("idleThreads", static_cast<long long>(pool.idleThreads));
        counters.add("createdThreads", static_cast<long long>(pool.createdThreads));
        counters.add("requests", static_cast<long long>(pool.requests));
        // Each source becomes one object with a single key, its path, whose value holds the
        // counters.
        array += Vorn::Json::Object().addJson("/Platform/threadManager", counters.toJson()).toJson();
    }
    if (log) {
        const PlatformLog::PlatformLog::Metrics rate = log->metrics();
        Vorn::Json::Object counters;
        counters.add("messageCount", static_cast<long long>(rate.messageCount));
        counters.add("messagesPerSecond", static_cast<long long>(rate.messagesPerSecond));
        counters.add("writeQueueSize", static_cast<long long>(rate.writeQueueSize));
        if (array.size() > 1)
            array += ',';
        array += Vorn::Json::Object().addJson("/Platform/log", counters.toJson()).toJson();
    }
    // Each provider's getMetrics reply goes into the array unchanged, as one element.
    for (const auto& provider : plugins->getServicesByInterface("MetricsProvider")) {
        if (array.size() > 1)
            array += ',';
        array += provider->callData("getMetrics", "{}").toJson();
    }
    return array + "]";
}

} // namespace

BootStepMetrics::BootStepMetrics(Vorn::ServiceLocator& locator, std::shared_ptr<Vorn::Async::Threads::Manager> threads)
    : BootStep("Metrics Monitor"), m_locator(locator), m_threads(std::move(threads))
{
}

BootStepMetrics::~BootStepMetrics() = default;

void BootStepMetrics::start()
{
    Vorn::ServiceLocator& locator = m_locator;
    const auto log = locator.get<Vorn::Log::ILog>();
    const auto config = locator.get<Vorn::Config::Config>();
    const auto node = config->find("metricsMonitor");
    // A missing section, or an enable that is absent or false, leaves m_monitor empty, so stop has
    // nothing to do.
    if (!node || !node->value<bool>("enable", false)) {
        return;
    }
    Metrics::Monitor::Settings settings;
    // A setting the sender cannot use is named where it is written (or, missing, where it belongs).
    const auto named = [&node](const char* key, const auto& read) {
        try {
            return read();
        } catch (const std::exception& e) {
            throw Vorn::GenericException(std::string(e.what()) + " | " + Vorn::Config::settingPlace(*node, key));
        }
    };
    settings.baseUrl = named("baseUrl", [&] { return Vorn::Url(node->value<std::string>("baseUrl")); });
    settings.path = named("path", [&] { return node->value<std::string>("path"); });
    // The period is read without that wrapper and is 1000 ms when the key is absent.
    settings.period = node->value<std::chrono::milliseconds>("period", std::chrono::milliseconds(1000));
    // The sender's task runs on the tasks engine's services queue.
    settings.queue = BootStepTasksEngine::servicesQueue;
    if (settings.period <= std::chrono::milliseconds::zero()) {
        // A blank duration switches its feature off, and so does 0: a sender repeating without a
        // pause would send (or fail to) as fast as it can, for ever.
        log->warning(Vorn::format("Metrics sender is off: its period is 0 | %s | value=%s",
                                  Vorn::Config::settingPlace(*node, "period").c_str(),
                                  node->value<std::string>("period").c_str()));
        return;
    }

    const auto tasks = locator.get<Vorn::Tasks::Manager>();
    const auto plugins = locator.get<Plugins::Manager>();
    const auto platformLog =
        locator.has<PlatformLog::PlatformLog>() ? locator.get<PlatformLog::PlatformLog>() : nullptr;
    // The lambda captures these shared pointers by value, so it keeps the pool, the plug-in
    // manager and the log alive for as long as it exists.
    const auto threads = m_threads;
    // The metrics the monitor gathers are the host's own work, on whatever thread of its pool it runs.
    m_monitor = std::make_unique<Metrics::Monitor>(
        log, tasks,
        [plugins, threads, platformLog] {
            // The scope lasts until platformMetrics returns, so every service call it makes runs
            // under this caller.
            const Vorn::Platform::CallerScope host(Vorn::Platform::Caller::inProcess());
            return platformMetrics(plugins, threads, platformLog);
        },
        settings);
    m_monitor->start();
}

void BootStepMetrics::stop()
{
    // The monitor is stopped before it is destroyed; a second call finds m_monitor empty and
    // returns.
    if (m_monitor) {
        m_monitor->stop();
        m_monitor.reset();
    }
}

const std::vector<ConfigKey>& BootStepMetrics::configKeys()
{
    // A function-local static: the list is built on the first call and every caller gets the same
    // vector.
    static const std::vector<ConfigKey> keys = {
        {"metricsMonitor", "enable", ConfigValueType::Bool},
        {"metricsMonitor", "baseUrl", ConfigValueType::Text},
        {"metricsMonitor", "path", ConfigValueType::Text},
        {"metricsMonitor", "period", ConfigValueType::Duration},
    };
    return keys;
}

} // namespace VornPlatform
