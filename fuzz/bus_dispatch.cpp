// The bus's dispatch of a call to the host's own services: every input is one call, its first byte
// choosing the service, its second the operation, the rest its params text, made through the bus as
// the RPC API makes it (the call's checks, then the service's own reading of its parameters). Whatever
// the bytes, the answer must be an envelope the host's own reader takes (UTF-8, within the reader's
// depth), result 0 or 1359, an error naming no C++ of the library: never a crash, a hang, a reply that
// does not read.
#include <Vorn/Cache/StringCache.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Utf8.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Http/HttpService.h>
#include <VornPlatform/MemCache/MemCacheService.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Messaging/Broker/Service/Service.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/Service.h>
#include <VornPlatform/Plugins/ServiceProxy.h>
#include <VornPlatform/ResourceMonitoring/Service.h>
#include <VornPlatform/Tasks/TasksService.h>

#include "loopback_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Bus : FuzzSupport::Engine {
    std::shared_ptr<VornPlatform::Plugins::Manager> manager = std::make_shared<VornPlatform::Plugins::Manager>(log, 0);
    std::shared_ptr<VornPlatform::DataStore::DataStore> store;
    std::shared_ptr<VornPlatform::Messaging::Broker::Manager> broker;
    /// Each service's reference and its operations, in a fixed order.
    std::vector<std::pair<std::string, std::vector<std::string>>> operations;

    Bus()
    {
        engine->addQueue("platform/services", 8);
        engine->addQueue("work", 2);
        store = std::make_shared<VornPlatform::DataStore::DataStore>(log, *engine, events);
        broker = std::make_shared<VornPlatform::Messaging::Broker::Manager>(
            log, events,
            [this]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
                return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *engine, "platform/services",
                                                                         "Messaging Broker Manager event loop.");
            },
            VornPlatform::Messaging::Broker::Manager::Options{});
        auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(
            manager.get(), log, std::make_shared<VornPlatform::Plugins::LogFilter>());
        std::vector<std::shared_ptr<Vorn::Platform::Service>> services = {
            std::make_shared<VornPlatform::DataStore::DataStoreService>(store, log),
            std::make_shared<VornPlatform::MemCache::MemCacheService>(
                std::make_shared<Vorn::Cache::StringCache>(1 << 20)),
            std::make_shared<VornPlatform::Events::PlatformEventsService>(events),
            std::make_shared<VornPlatform::Tasks::TasksService>(engine, log, broker, events),
            std::make_shared<VornPlatform::ResourceMonitoring::Service>(log, engine),
            std::make_shared<VornPlatform::Plugins::Service>(manager),
            std::make_shared<VornPlatform::Http::HttpService>(log, engine, manager,
                                                              VornPlatform::Http::HttpService::acceptQueueName),
            std::make_shared<VornPlatform::Messaging::Broker::Service::Service>(
                broker, log, engine, VornPlatform::Messaging::Broker::BrokerConfig{},
                [](const std::string&) { return std::vector<std::string>{}; }),
        };
        for (const auto& service : services) {
            builtIn->addService(service);
            std::vector<std::string> names = service->operationNames();
            std::sort(names.begin(), names.end());
            operations.emplace_back(service->reference(), std::move(names));
        }
        manager->registerPlugin(builtIn);
        // Started as the host starts them, so that their operations are not refused as not started; one
        // that cannot start here (the broker without a source) answers as a stopped service does.
        for (const auto& [reference, names] : operations) {
            if (std::find(names.begin(), names.end(), "startService") == names.end())
                continue;
            try {
                manager->serviceProxy(reference, true)->callText("startService", "{}");
            } catch (const Vorn::Platform::ServiceException&) {
            }
        }
    }
};

/// Says which call broke which rule, then ends the run as a finding.
[[noreturn]] void found(const char* rule, const std::string& reference, const std::string& operation,
                        const std::string& reply)
{
    std::fprintf(stderr, "%s | call=%s.%s | reply=%.2000s\n", rule, reference.c_str(), operation.c_str(),
                 reply.c_str());
    std::abort();
}

bool namesCpp(const std::string& text)
{
    for (const char* name : {"Vorn::", "std::", "operator", "basic_string", "__int64"}) {
        if (text.find(name) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Bus* bus = new Bus(); // one bus for the whole run, never torn down
    if (size < 2)
        return 0;
    const auto& [reference, names] = bus->operations[data[0] % bus->operations.size()];
    const std::string& operation = names[data[1] % names.size()];
    // What would end the bus itself for the calls after it is left to the stop's own tests.
    if (operation == "stopService" || operation == "startService")
        return 0;
    const std::string params(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string reply;
    try {
        reply = bus->manager->serviceProxy(reference, true)->callText(operation, params);
    } catch (const Vorn::Platform::ServiceException& error) {
        reply = error.toJson();
    }
    Vorn::Variant envelope;
    try {
        envelope = Vorn::Json::parse(reply);
    } catch (const std::exception&) {
        found("The reply does not read", reference, operation, reply);
    }
    if (!Vorn::isUtf8(reply) || !envelope.isMap())
        found("The reply is no UTF-8 or no envelope", reference, operation, reply);
    const int result = static_cast<int>(envelope["result"]);
    if (result != 0 && result != 1359)
        found("The reply's result is neither 0 nor 1359", reference, operation, reply);
    // An error may show what came, so the caller's own text is not held against it.
    if (result == 1359 && namesCpp(static_cast<std::string>(envelope["errMsg"])) && !namesCpp(params))
        found("The error names the library's C++", reference, operation, reply);
    return 0;
}
