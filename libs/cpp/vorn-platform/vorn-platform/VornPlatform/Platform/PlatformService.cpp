/*
 * The platform's own plug-in service: it registers under the reference "Platform" and answers
 * named calls through the handlers bound in its constructor. On start it records the application's
 * version and data path in the data store. It looks up other services through the plug-in manager
 * and posts the platform's stop. It gathers metrics from the thread pool, the log and the
 * MetricsProvider services into one JSON array. The platform pointer may be null, and then "stop"
 * does nothing.
 */
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/EchoedText.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Version.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/Transaction.h>
#include <VornPlatform/Platform/Platform.h>
#include <VornPlatform/Platform/PlatformService.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

namespace VornPlatform {

PlatformService::PlatformService(std::shared_ptr<PlatformLog::PlatformLog> log,
                                 std::shared_ptr<Plugins::Manager> manager, Platform* platform,
                                 std::shared_ptr<DataStore::DataStore> store,
                                 std::shared_ptr<Vorn::Async::Threads::Manager> threads,
                                 std::shared_ptr<Vorn::Config::Config> config, Vorn::Version appVersion)
    : m_log(std::move(log)), m_manager(std::move(manager)), m_platform(platform), m_store(std::move(store)),
      m_threads(std::move(threads)), m_config(std::move(config)), m_appVersion(std::move(appVersion))
{
    setReference("Platform");
    addInterface(IStartable2::name);
    addInterface("Platform");
    on("startService", [this] { startService(); });
    on("stopService", [this] { stopService(); });
    on("getServiceConfig", [this] { return getServiceConfig(); });
    using Vorn::Platform::Param;
    // "throwOnNull" is true when the caller leaves it out, so a missing service throws unless the
    // caller asks for null instead.
    on("getServiceByInterface",
       {Param::text("interface").takingScalars(), Param::boolean("throwOnNull").optional(true)},
       [this](const Vorn::Platform::Params& params) { return getServiceByInterface(params); });
    on("getServicesByInterface", {Param::text("interface").takingScalars()},
       [this](const Vorn::Platform::Params& params) {
           // Answers a JSON array of the references of the services offering the interface; it is
           // empty when none does.
           Vorn::Variant references = Vorn::Variant::makeVector();
           for (const auto& service : m_manager->getServicesByInterface(params.text("interface")))
               references.push_back(service->reference());
           return references.toJson();
       });
    // Only posts the stop, so the call returns before the platform has stopped.
    on("stop", [this] {
        if (m_platform != nullptr)
            m_platform->stopAsync();
    });
    on("getMetrics", [this] { return getMetrics(); });
}

PlatformService::~PlatformService() = default;

void PlatformService::startService()
{
    // Both keys go into one transaction, written under the calling identity and committed only
    // after both are set.
    const std::string dataPath = m_config->node("platform")->value<std::string>("dataPath");
    const std::string version = m_appVersion.toString(true, true, '.', '-');
    const Vorn::Platform::Caller writer = Vorn::Platform::Caller::current();
    auto tx = m_store->begin();
    tx->setKey("services.Platform.version", version, writer);
    tx->setKey("services.Platform.dataPath", dataPath, writer);
    tx->commit();
}

std::string PlatformService::getServiceByInterface(const Vorn::Platform::Params& params)
{
    const std::string interfaceName = params.text("interface");
    const auto service = m_manager->getServiceByInterface(interfaceName, false);
    // A found service is answered with its reference as JSON text.
    if (service)
        return Vorn::Variant(service->reference()).toJson();
    // An interface nobody offers is the caller's to mend, not a failure of the host.
    if (params.boolean("throwOnNull")) {
        throw Vorn::Platform::InvalidOperationException(
            Vorn::format("Service not found | interface=%s", Vorn::Platform::echoedText(interfaceName).c_str()),
            Vorn::Variant(), {reference(), "getServiceByInterface", ""});
    }
    // JSON null as text, so callers can parse every answer of this call as JSON.
    return "null";
}

std::string PlatformService::getMetrics()
{
    // Without a thread manager, the thread entry reports a default-constructed Metrics.
    const auto threads = m_threads ? m_threads->metrics() : Vorn::Async::Threads::Metrics{};
    const auto log = m_log->metrics();
    // The document is a JSON array: first the thread entry, then the log entry, then one entry per
    // provider, each an object keyed by a path such as "/Platform/log"; with two providers it has
    // four elements.
    std::string document = "[";
    document += Vorn::Json::Object()
                    .addJson("/Platform/threadManager",
                             Vorn::Json::Object()
                                 .add("activeThreads", static_cast<long long>(threads.activeThreads))
                                 .add("busyThreads", static_cast<long long>(threads.busyThreads))
                                 .add("idleThreads", static_cast<long long>(threads.idleThreads))
                                 .add("createdThreads", static_cast<long long>(threads.createdThreads))
                                 .add("requests", static_cast<long long>(threads.requests))
                                 .toJson())
                    .toJson();
    document += ",";
    document +=
        Vorn::Json::Object()
            .addJson("/Platform/log", Vorn::Json::Object()
                                          .add("messageCount", static_cast<long long>(log.messageCount))
                                          .add("messagesPerSecond", static_cast<long long>(log.messagesPerSecond))
                                          .add("writeQueueSize", static_cast<long long>(log.writeQueueSize))
                                          .toJson())
            .toJson();
    // A provider that fails fails the whole call: a document with a provider silently missing
    // would read as that provider having nothing to report.
    for (const auto& provider : m_manager->getServicesByInterface("MetricsProvider")) {
        // The comma goes before each provider entry; the two fixed entries always come first, so
        // the array stays valid even with no providers.
        document += ',';
        document += provider->callData("getMetrics", "{}").toJson();
    }
    return document + "]";
}

} // namespace VornPlatform
