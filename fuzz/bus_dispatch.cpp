// The bus's dispatch of a call to the host's own services: every input is one call, its first byte
// choosing the service, its second the operation, the rest its params text, made through the bus as
// the RPC API makes it (the call's checks, then the service's own reading of its parameters). The
// services are the host's own list, made by its "Plugins" step over parts made as the earlier steps
// make them, and a typed "DataStore.change" handler is attached as the host's log step attaches one,
// so that an event of another type raised under that name reaches it. Whatever the bytes, the answer
// must be an envelope the host's own reader takes (UTF-8, within the reader's depth), result 0 or
// 1359, an error naming no C++ of the library: never a crash, a hang, a reply that does not read.
#include <Vorn/Cache/StringCache.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Events/Connection.h>
#include <Vorn/Events/IManager.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Proxy/Events/PlatformDatastoreChanged.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Platform/ServiceException.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Url.h>
#include <Vorn/Utf8.h>
#include <Vorn/Variant.h>
#include <Vorn/Version.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/PlatformLog/PlatformLog.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include "loopback_exchange.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Bus : FuzzSupport::Engine {
    Vorn::ServiceLocator locator;
    /// The host's "Plugins" step that made the services; never stopped.
    VornPlatform::BootStepPlugins* step = nullptr;
    std::shared_ptr<VornPlatform::Plugins::Manager> manager;
    /// Each service's reference and its operations, in a fixed order.
    std::vector<std::pair<std::string, std::vector<std::string>>> operations;
    /// Reads the event as the host's handlers of "DataStore.change" read it.
    Vorn::Events::Connection changeWatch;
    size_t changedKeys = 0;

    Bus()
    {
        engine->addQueue("platform/services", 8);
        engine->addQueue("work", 2);
        VornPlatform::PlatformLog::Config logConfig;
        logConfig.consoleOutput = false;
        const auto store = std::make_shared<VornPlatform::DataStore::DataStore>(log, *engine, events);
        const auto broker = std::make_shared<VornPlatform::Messaging::Broker::Manager>(
            log, events,
            [this]() -> std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper> {
                return std::make_unique<Vorn::Tasks::ActiveObjectHelper>(log, *engine, "platform/services",
                                                                         "Messaging Broker Manager event loop.");
            },
            VornPlatform::Messaging::Broker::Manager::Options{});
        locator.add<Vorn::Log::ILog>(log);
        locator.add<Vorn::Config::Config>(std::make_shared<Vorn::Config::Config>());
        locator.add<Vorn::Events::IManager>(std::shared_ptr<Vorn::Events::IManager>(events));
        locator.add<Vorn::Tasks::Manager>(engine);
        locator.add<VornPlatform::Messaging::Broker::Manager>(broker);
        locator.add<VornPlatform::DataStore::DataStore>(store);
        locator.add<Vorn::Cache::StringCache>(std::make_shared<Vorn::Cache::StringCache>(1 << 20));
        // The PHP pool, never started: its service answers as the host's does before a worker runs.
        locator.add<VornPlatform::Plugins::PhpDaemon::ProcessManager>(
            std::make_shared<VornPlatform::Plugins::PhpDaemon::ProcessManager>());
        locator.add<VornPlatform::PlatformLog::PlatformLog>(
            std::make_shared<VornPlatform::PlatformLog::PlatformLog>(log, logConfig));

        // The host's step, never stopped: the bus lives for the whole run.
        step = new VornPlatform::BootStepPlugins(locator, Vorn::Version(), nullptr, pool);
        const auto builtIn = step->builtInPlugin();
        manager = locator.get<VornPlatform::Plugins::Manager>();
        manager->registerPlugin(builtIn);
        const Vorn::Variant records = builtIn->init("{}")["data"]["services"];
        for (uint64_t i = 0; i < records.size(); ++i) {
            const auto reference = static_cast<std::string>(records[static_cast<int>(i)]["reference"]);
            std::vector<std::string> names = builtIn->service(reference).operationNames();
            std::sort(names.begin(), names.end());
            operations.emplace_back(reference, std::move(names));
        }
        std::string listed;
        for (const auto& [reference, names] : operations)
            listed += (listed.empty() ? "" : ",") + reference;
        std::fprintf(stderr, "bus_dispatch: %zu services: %s\n", operations.size(), listed.c_str());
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
        changeWatch = events->on<Vorn::Platform::Proxy::Events::PlatformDatastoreChanged>(
            "DataStore.change", [this](const Vorn::Platform::Proxy::Events::PlatformDatastoreChanged& event) {
                changedKeys += event.affectedKeys.size();
            });
    }
};

/// Whether a call may go on: one that would connect to a broker names one on this machine only.
bool reachesOnlyThisMachine(const std::string& reference, const std::string& params)
{
    if (reference != "MessagingClient")
        return true;
    Vorn::Variant parsed;
    try {
        parsed = Vorn::Json::parse(params);
    } catch (const std::exception&) {
        return true; // the service reads it with the same reader, and refuses it
    }
    const Vorn::Variant* url = parsed.isMap() ? parsed.find("url") : nullptr;
    if (url == nullptr || !url->isString())
        return true;
    std::string host;
    try {
        host = Vorn::Url(static_cast<std::string>(*url)).host();
    } catch (const std::exception&) {
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        return address[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), address) == 1)
        return host == "::1";
    return host == "localhost";
}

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
    if (!reachesOnlyThisMachine(reference, params))
        return 0;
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
