// The data store at scale, called in-process (each access a hand-off to the store's own thread):
//   Commit/<n> - a one-key transaction that changes the key's value, in a store of n entries: every
//                commit writes another key (all n in turn) and a value other than the stored one,
//                so each commit replaces an entry;
//   Get/<n>    - one key read outside a transaction, another key each time, in a store of n entries;
//   Fill/<n>   - n keys put into an empty store, in commits of 100 keys; its counter bytes_per_entry
//                is what the store's entries hold in the heap (keys of 18 bytes, values of 16).
// VORN_BENCH_ITERATIONS=<count> runs every case that many iterations exactly and marks the timed
// loop for callgrind (zeroed before, dumped after): under
//   valgrind --tool=callgrind --collect-atstart=no ...
// the dump of a case divided by the count is the instructions of one operation, every thread's.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/Transaction.h>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace VornPlatform;

const std::string valueA = "A-value-sixteen!";
const std::string valueB = "B-value-sixteen!";
/// A prime that divides neither 1,000 nor 1,000,000: step * stride % n visits every key once in n
/// steps, spread over the tree.
constexpr int64_t stride = 7919;

std::string keyOf(int64_t i)
{
    char key[48];
    std::snprintf(key, sizeof key, "bench.scale.%06lld", static_cast<long long>(i));
    return key;
}

void setKey(DataStore::Transaction& tx, const std::string& key, const std::string& value)
{
    tx.setKey(key, value, Vorn::Platform::Caller::inProcess());
}

/// The task engine and the stores the cases share, which it ends in order at exit: each store's
/// thread is a task of the engine, and the engine's stop waits for its tasks, so the stores go first.
struct Engine {
    Engine()
    {
        tasks->start();
        tasks->addQueue(DataStore::DataStore::queueName, 100);
    }
    ~Engine()
    {
        stores.clear();
        tasks->stop();
    }

    std::shared_ptr<Vorn::Log::LogNull> log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(10)});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> tasks = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    /// The store of each size the cases share, filled once.
    std::map<int64_t, std::shared_ptr<DataStore::DataStore>> stores;
};

Engine& engine()
{
    static Engine instance;
    return instance;
}

std::shared_ptr<DataStore::DataStore> newStore()
{
    // No bound on the stored bytes: a million entries are beyond the shipped 128 MiB.
    return std::make_shared<DataStore::DataStore>(engine().log, *engine().tasks, engine().events, 0);
}

/// Puts keys 0..n-1 with valueA, in commits of 100 keys.
void fill(DataStore::DataStore& store, int64_t n)
{
    for (int64_t first = 0; first < n; first += 100) {
        auto tx = store.begin();
        for (int64_t i = first; i < std::min(n, first + 100); ++i)
            setKey(*tx, keyOf(i), valueA);
        tx->commit();
    }
}

/// The store of n entries the cases share, filled once.
DataStore::DataStore& filled(int64_t n)
{
    auto& store = engine().stores[n];
    if (store == nullptr) {
        store = newStore();
        fill(*store, n);
    }
    return *store;
}

/// Runs the timed loop, zeroing callgrind's counts before it and dumping them after it.
template <class F> void measured(benchmark::State& state, const char* name, F&& step)
{
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (auto _ : state)
        step();
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(name);
}

void Commit(benchmark::State& state)
{
    const int64_t n = state.range(0);
    DataStore::DataStore& store = filled(n);
    // Where the last run of this size left off, so a key's next write changes it again.
    static std::map<int64_t, int64_t> nextStep;
    int64_t& step = nextStep[n];
    measured(state, n == 1000 ? "Commit/1000" : "Commit/1000000", [&] {
        const std::string key = keyOf(step * stride % n);
        auto tx = store.begin();
        setKey(*tx, key, (step / n) % 2 == 0 ? valueB : valueA);
        tx->commit();
        ++step;
    });
    state.SetItemsProcessed(state.iterations());
}

void Get(benchmark::State& state)
{
    const int64_t n = state.range(0);
    DataStore::DataStore& store = filled(n);
    int64_t step = 0;
    measured(state, n == 1000 ? "Get/1000" : "Get/1000000", [&] {
        const std::string key = keyOf(step++ * stride % n);
        benchmark::DoNotOptimize(store.key(key));
    });
    state.SetItemsProcessed(state.iterations());
}

void Fill(benchmark::State& state)
{
    const int64_t n = state.range(0);
    double bytes = 0;
    measured(state, n == 100000 ? "Fill/100000" : "Fill/1000000", [&] {
        const size_t before = mallinfo2().uordblks;
        const auto store = newStore();
        fill(*store, n);
        bytes = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(n);
    });
    state.counters["bytes_per_entry"] = bytes;
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char* fixed = std::getenv("VORN_BENCH_ITERATIONS");
    const int64_t iterations = fixed != nullptr ? std::atoll(fixed) : 0;
    const auto shape = [iterations](benchmark::internal::Benchmark* b) {
        if (iterations > 0)
            b->Iterations(iterations);
        b->Unit(benchmark::kMicrosecond);
    };
    shape(benchmark::RegisterBenchmark("Commit", Commit)->Arg(1000)->Arg(1000000));
    shape(benchmark::RegisterBenchmark("Get", Get)->Arg(1000)->Arg(1000000));
    benchmark::RegisterBenchmark("Fill", Fill)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
