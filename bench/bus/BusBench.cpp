// Service calls across the bus against their floor, in one run:
//   JsonFloor       - parse and write the 300-byte payload once, nothing else;
//   PluginToPlugin  - a plug-in calls another plug-in's "echo" through the platform callback;
//   PluginToBuiltIn - a plug-in calls the "echo" of a built-in service.
// Each bus call is timed inside the calling plug-in (batches of 1000), on 1 and 8 threads.
// Compare calls/s (items_per_second) of a bus case with the floor's: the ratio is the bus's cost
// in units of one parse and write of the payload.
// An event's handlers against a direct call of the same params, with a large event (1 MiB of control
// bytes, some 6 MiB of JSON):
//   DirectLargeEcho   - the plug-in's "echo" called with {"event":E,"params":null}, its reply read;
//   LargeEventRaise/N - PlatformEvents raiseEvent of E with N handlers attached, each the plug-in's
//                       "echo" (called with those params). items_per_second counts the handlers'
//                       calls: a handler's call costing what a direct call costs keeps it near
//                       DirectLargeEcho's.
#include <Vorn/Events/Manager.h>
#include <Vorn/Json.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Security/CodeSignature.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <benchmark/benchmark.h>

namespace {

using namespace VornPlatform::Plugins;

constexpr int batch = 1000;

/// A 300-byte parameter document of the usual shape: an object with texts, numbers, an array
/// and a nested object.
const std::string& payload()
{
    static const std::string text = Vorn::Json::Object()
                                        .add("reference", "invoice-2024-000123")
                                        .add("queue", "platform/reports")
                                        .add("customer", "Müller & Söhne GmbH")
                                        .add("amount", 1234.5)
                                        .add("items", 17)
                                        .add("tags", std::vector<std::string>{"nightly", "export", "pdf", "mail"})
                                        .addJson("options", Vorn::Json::Object()
                                                                .add("format", "A4")
                                                                .add("copies", 2)
                                                                .add("duplex", true)
                                                                .add("note", "Deliver before the 31st")
                                                                .toString())
                                        .add("message", "Step \"render\" done in 412 ms; next: deliver by mail")
                                        .toString();
    return text;
}

class BuiltInEcho : public Vorn::Platform::Service {
public:
    BuiltInEcho()
    {
        setReference("BuiltInEcho");
        on("echo", [](const Vorn::Variant& params) { return params.toJson(); });
    }
};

/// The host side, set up once: a manager with the built-in plug-in and the two plug-ins.
struct Bus {
    Bus()
    {
        auto log = std::make_shared<Vorn::Log::LogNull>();
        log->setMinimalLevel(Vorn::Log::Level::Info);
        manager = std::make_shared<Manager>(log, 0);
        auto builtIn = std::make_shared<PluginBuiltIn>(manager.get(), log, nullptr);
        builtIn->addService(std::make_shared<BuiltInEcho>());
        builtIn->addService(std::make_shared<VornPlatform::Events::PlatformEventsService>(
            std::make_shared<Vorn::Events::Manager>(log)));
        manager->registerPlugin(builtIn);
        const Vorn::Security::CodeSignature signature(VORN_BENCH_TRUST_STORE);
        const SharedObject::Verifier verifier = [&](int fd, const std::string& path, std::string& reason) {
            return signature.verifyDescriptor(fd, path, &reason);
        };
        for (const char* name : {"plugin_bench_caller.so", "plugin_bench_echo.so"}) {
            manager->registerPlugin(
                PluginDll::load(log, std::string(VORN_BENCH_PLUGINS_DIR) + "/" + name, nullptr, verifier));
        }
        caller = manager->serviceProxy("BenchCaller", true);
        events = manager->serviceProxy("PlatformEvents", true);
        echo = manager->serviceProxy("BenchEcho", true);
    }
    ~Bus() { manager->unload(0); }

    std::shared_ptr<Manager> manager;
    std::shared_ptr<ServiceProxy> caller;
    std::shared_ptr<ServiceProxy> events;
    std::shared_ptr<ServiceProxy> echo;
};

Bus& bus()
{
    static Bus instance;
    return instance;
}

void repeatFromPlugin(benchmark::State& state, const char* service)
{
    const std::string params = Vorn::Json::Object()
                                   .add("service", service)
                                   .add("operation", "echo")
                                   .add("params", payload())
                                   .add("count", batch)
                                   .toString();
    const auto caller = bus().caller;
    for (auto _ : state) {
        caller->call("repeat", params);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void JsonFloor(benchmark::State& state)
{
    const std::string& text = payload();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            benchmark::DoNotOptimize(Vorn::Json::parse(text).toJson());
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["payloadBytes"] =
        benchmark::Counter(static_cast<double>(text.size()), benchmark::Counter::kAvgThreads);
}

void PluginToPlugin(benchmark::State& state)
{
    repeatFromPlugin(state, "BenchEcho");
}

void PluginToBuiltIn(benchmark::State& state)
{
    repeatFromPlugin(state, "BuiltInEcho");
}

/// The large event's JSON: 1 MiB of control bytes, each written as six.
const std::string& largeEvent()
{
    static const std::string text = Vorn::Json::Object().add("data", std::string(1 << 20, '\x01')).toString();
    return text;
}

void DirectLargeEcho(benchmark::State& state)
{
    const std::string params = Vorn::Json::Object().addJson("event", largeEvent()).addJson("params", "null").toString();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bus().echo->callText("echo", params));
    }
    state.SetItemsProcessed(state.iterations());
}

void LargeEventRaise(benchmark::State& state)
{
    const auto handlers = static_cast<int>(state.range(0));
    const std::string name = "bench.large." + std::to_string(handlers);
    std::vector<std::string> ids;
    for (int i = 0; i < handlers; ++i) {
        const Vorn::Variant attached = bus().events->callData(
            "attachEventHandler", Vorn::Json::Object()
                                      .add("eventName", name)
                                      .addJson("handler", R"({"service":"BenchEcho","operation":"echo"})")
                                      .toString());
        ids.push_back(attached["connectionID"].toJson());
    }
    const std::string raise = Vorn::Json::Object().add("eventName", name).addJson("event", largeEvent()).toString();
    for (auto _ : state) {
        bus().events->callText("raiseEvent", raise);
    }
    for (const std::string& id : ids) {
        bus().events->call("detachEventHandler", R"({"connectionID":)" + id + "}");
    }
    state.SetItemsProcessed(state.iterations() * handlers);
}

} // namespace

BENCHMARK(JsonFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(PluginToPlugin)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(PluginToBuiltIn)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DirectLargeEcho)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LargeEventRaise)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
