// The data store against redis-server, in one run:
//   Direct_*  - the store called in-process (each access a hand-off to the store's own thread);
//   Bus_*     - the same operations from a plug-in through the bus and the SDK's data-store proxy,
//               timed inside the plug-in in batches of 100;
//   redis     - redis-server on loopback driven by redis-benchmark (SET and GET, 50 clients, no
//               pipelining), started by this program after the benchmarks.
// Operations: Set/Commit = a one-key transaction committed (Direct) or a setKeyBatch call on an open
// transaction (Bus_Set) and begin + setKeyBatch + commit (Bus_Commit); Get = one key read outside a
// transaction; Subtree = a subtree read of 100 keys through a transaction. The closing table gives
// operations/s and the ratios to Redis (Commit against SET, Get against GET).
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Security/CodeSignature.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>
#include <VornPlatform/DataStore/Transaction.h>
#include <VornPlatform/Events/PlatformEventsService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <benchmark/benchmark.h>
#include <support/Redis.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <unistd.h>

namespace {

using namespace VornPlatform;

constexpr int busBatch = 100;
const std::string value = "value-of-sixteen";

struct Host {
    Host()
    {
        tasks->start();
        tasks->addQueue(DataStore::DataStore::queueName, 100);
        store = std::make_shared<DataStore::DataStore>(log, *tasks, events);
        auto tx = store->begin();
        for (int i = 0; i < 100; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "bench.tree.%03d", i);
            tx->setKey(key, value, Vorn::Platform::Caller::inProcess());
        }
        tx->commit();

        manager = std::make_shared<Plugins::Manager>(log, 0);
        auto builtIn = std::make_shared<Plugins::PluginBuiltIn>(manager.get(), log, nullptr);
        builtIn->addService(std::make_shared<Events::PlatformEventsService>(events));
        builtIn->addService(std::make_shared<DataStore::DataStoreService>(store, log));
        manager->registerPlugin(builtIn);
        const Vorn::Security::CodeSignature signature(VORN_BENCH_TRUST_STORE);
        const Plugins::SharedObject::Verifier verifier = [&](int fd, const std::string& path, std::string& reason) {
            return signature.verifyDescriptor(fd, path, &reason);
        };
        manager->registerPlugin(Plugins::PluginDll::load(log, VORN_BENCH_PLUGIN, nullptr, verifier));
        plugin = manager->serviceProxy("BenchDataStore", true);
    }
    ~Host()
    {
        manager->unload(0);
        plugin.reset();
        manager.reset();
        store.reset();
        tasks->stop();
    }

    std::shared_ptr<Vorn::Log::LogNull> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> tasks = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::shared_ptr<DataStore::DataStore> store;
    std::shared_ptr<Plugins::Manager> manager;
    std::shared_ptr<Plugins::ServiceProxy> plugin;
};

Host& host()
{
    static Host instance;
    return instance;
}

std::string threadKey(const benchmark::State& state)
{
    return "bench.key." + std::to_string(state.thread_index());
}

void Direct_Commit(benchmark::State& state)
{
    auto& store = *host().store;
    const std::string key = threadKey(state);
    for (auto _ : state) {
        auto tx = store.begin();
        tx->setKey(key, value, Vorn::Platform::Caller::inProcess());
        tx->commit();
    }
    state.SetItemsProcessed(state.iterations());
}

void Direct_Get(benchmark::State& state)
{
    auto& store = *host().store;
    const std::string key = "bench.tree.042";
    for (auto _ : state)
        benchmark::DoNotOptimize(store.key(key));
    state.SetItemsProcessed(state.iterations());
}

void Direct_Subtree(benchmark::State& state)
{
    auto tx = host().store->begin();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> entries;
        tx->subtree("bench.tree.").forEach([&entries](std::string_view key, const std::string& value) {
            entries.emplace(std::string(key), value);
        });
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations());
}

void fromPlugin(benchmark::State& state, const char* operation)
{
    const std::string params = std::string(R"({"operation":")") + operation + R"(","key":")" + threadKey(state) +
                               R"(","count":)" + std::to_string(busBatch) + "}";
    const auto plugin = host().plugin;
    for (auto _ : state)
        plugin->callData("repeat", params);
    state.SetItemsProcessed(state.iterations() * busBatch);
}

void Bus_Set(benchmark::State& state)
{
    fromPlugin(state, "set");
}
void Bus_Get(benchmark::State& state)
{
    fromPlugin(state, "get");
}
void Bus_Commit(benchmark::State& state)
{
    fromPlugin(state, "commit");
}
void Bus_Subtree(benchmark::State& state)
{
    fromPlugin(state, "subtree");
}

/// Keeps items/s of every run by name ("Direct_Get/real_time/threads:8") and passes every report on
/// to the reporter --benchmark_format chose, so that JSON or CSV output holds nothing else.
class Recorder : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override { return m_shown->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = rate->second.value;
        }
        m_shown->ReportRuns(runs);
    }
    void Finalize() override { m_shown->Finalize(); }
    std::map<std::string, double> rates;

private:
    benchmark::BenchmarkReporter* m_shown = benchmark::CreateDefaultDisplayReporter();
};

/// Requests/s of SET and GET from redis-benchmark against a private redis-server on loopback.
std::map<std::string, double> runRedis()
{
    std::map<std::string, double> rates;
    try {
        const BenchSupport::RedisServer redis;
        const std::string csv = redis.benchmark({"-c", "50", "-n", "400000", "-P", "1", "-d", "16", "-t", "set,get"});
        std::fprintf(stderr, "redis-benchmark (50 clients, no pipelining):\n%s\n", csv.c_str());
        for (const auto& [test, figures] : BenchSupport::redisFigures(csv))
            rates[test] = figures.front();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "redis-server could not be run: %s\n", e.what());
    }
    return rates;
}

} // namespace

BENCHMARK(Direct_Commit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Direct_Get)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Direct_Subtree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Bus_Set)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Bus_Get)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Bus_Commit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Bus_Subtree)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const std::map<std::string, double> redis = runRedis();

    // The closing table goes to standard error: standard output holds only the format asked for.
    std::fprintf(stderr, "%-16s %8s %14s %10s\n", "case", "threads", "ops/s", "x Redis");
    for (const auto& [name, rate] : recorder.rates) {
        const bool isGet = name.find("_Get") != std::string::npos;
        const bool isWrite = name.find("_Commit") != std::string::npos || name.find("_Set") != std::string::npos;
        const auto peer = redis.find(isGet ? "GET" : "SET");
        const size_t slash = name.find('/');
        const size_t threads = name.find("threads:");
        std::fprintf(stderr, "%-16s %8s %14.0f", name.substr(0, slash).c_str(),
                     threads == std::string::npos ? "1" : name.substr(threads + 8).c_str(), rate);
        if ((isGet || isWrite) && peer != redis.end() && peer->second > 0)
            std::fprintf(stderr, " %10.2f", rate / peer->second);
        std::fprintf(stderr, "\n");
    }
    for (const auto& [test, rate] : redis)
        std::fprintf(stderr, "%-16s %8s %14.0f %10.2f\n", ("redis " + test).c_str(), "50c", rate, 1.0);
    benchmark::Shutdown();
    return 0;
}
