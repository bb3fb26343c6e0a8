// Throughput of the thread pool and the task engine, each beside boost::asio::thread_pool doing
// the same empty work, so that one run gives both figures and their ratio. TaskEngine_ThroughBus
// queues the same 100,000 empty tasks from a plug-in through the "TaskQueue" service and the
// task-queue proxy, each run and finish a call back into the plug-in: compare it with
// TaskEngine_Queue.

#include <benchmark/benchmark.h>
#include <support/Countdown.h>
#include <Vorn/Async/AbstractActiveObjectHelper.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Security/CodeSignature.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/Messaging/Broker/Manager.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>
#include <VornPlatform/Plugins/PluginDll.h>
#include <VornPlatform/Plugins/ServiceProxy.h>
#include <VornPlatform/Tasks/TasksService.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

// PoolItems sizes each iteration of the bare pool case and EngineTasks each iteration of the
// engine cases; BM_Asio_Post is registered below once with each, so every figure has an Asio
// figure for the same number of items.
constexpr int PoolItems = 1000000;
constexpr int EngineTasks = 100000;
// Workers is both the Asio pool's thread count and the size of the "bench" queue in the two engine
// cases; BM_ThreadPool_Post does not use it.
constexpr int Workers = 8;

using BenchSupport::Countdown;

// Posts straight to the pool with no engine in between, so the time is the pool's own dispatch and
// run cost; the "threads" counter is read from the pool's metrics after all iterations.
void BM_ThreadPool_Post(benchmark::State& state)
{
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(
        std::make_shared<Vorn::Log::LogNull>(), Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    // The lambdas hold countdown by reference, so an iteration must not end before wait() returns;
    // that wait also puts the running of every item inside the timed region, not only its posting.
    for (auto _ : state) {
        Countdown countdown(PoolItems);
        for (int i = 0; i < PoolItems; ++i)
            pool->start([&countdown] { countdown.done(); }, "bench");
        countdown.wait();
    }
    state.counters["threads"] = static_cast<double>(pool->metrics().createdThreads);
    state.SetItemsProcessed(state.iterations() * PoolItems);
    pool->stop();
}

// The item count comes from range(0), so one function serves as the peer of both the pool case and
// the engine cases.
void BM_Asio_Post(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    boost::asio::thread_pool pool(Workers);
    for (auto _ : state) {
        Countdown countdown(items);
        for (int i = 0; i < items; ++i)
            boost::asio::post(pool, [&countdown] { countdown.done(); });
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * items);
    // join() lets the pool's threads finish and exit before the pool object is destroyed.
    pool.join();
}

// Each task has a run function that returns true and a finish callback that counts down, so an
// iteration covers queueing, running and finishing all EngineTasks tasks.
void BM_TaskEngine_Queue(benchmark::State& state)
{
    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    Vorn::Tasks::Manager engine(pool, log, events);
    engine.start();
    // The queue is added before any task names it.
    engine.addQueue("bench", Workers);
    for (auto _ : state) {
        Countdown countdown(EngineTasks);
        for (int i = 0; i < EngineTasks; ++i)
            engine.addTask(std::make_shared<Vorn::Tasks::Task>(
                               "empty", [](Vorn::Tasks::RunContext&) { return true; },
                               [&countdown](Vorn::Tasks::FinishContext&) { countdown.done(); }),
                           "bench");
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * EngineTasks);
    // The engine is stopped before the pool it was built on.
    engine.stop();
    pool->stop();
}

void BM_TaskEngine_ThroughBus(benchmark::State& state)
{
    using namespace VornPlatform::Plugins;
    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    engine->start();
    // Made as the configuration makes the plug-ins' queues: the bus may add tasks only to those.
    engine->addQueueAndReturn("bench", Workers)->setOpenToAll(true);
    // The broker gets a factory that returns an empty helper and default options; it is handed to
    // the TasksService below.
    auto broker = std::make_shared<VornPlatform::Messaging::Broker::Manager>(
        log, events, [] { return std::unique_ptr<Vorn::Async::AbstractActiveObjectHelper>(); },
        VornPlatform::Messaging::Broker::Manager::Options{});
    {
        // This inner scope makes the manager, both plug-ins, the service and the proxy go away
        // before the engine and the pool are stopped.
        auto manager = std::make_shared<Manager>(log, 0);
        auto builtIn = std::make_shared<PluginBuiltIn>(manager.get(), log, nullptr);
        auto tasks = std::make_shared<VornPlatform::Tasks::TasksService>(engine, log, broker, events);
        builtIn->addService(tasks);
        manager->registerPlugin(builtIn);
        const Vorn::Security::CodeSignature signature(VORN_BENCH_TRUST_STORE);
        // The verifier captures signature by reference, so it is valid only inside this scope; it
        // is handed the open descriptor and the path, and fills reason when it rejects the
        // library.
        const SharedObject::Verifier verifier = [&](int fd, const std::string& path, std::string& reason) {
            return signature.verifyDescriptor(fd, path, &reason);
        };
        manager->registerPlugin(
            PluginDll::load(log, std::string(VORN_BENCH_PLUGINS_DIR) + "/plugin_bench_tasks.so", nullptr, verifier));
        // The service starts only after both plug-ins are registered and before the proxy is asked
        // for.
        tasks->startService();
        const auto plugin = manager->serviceProxy("BenchTasks", true);
        // Gives {"queue":"bench","count":100000}; these two keys are what the plug-in's "queue"
        // handler reads.
        const std::string params = Vorn::Json::Object().add("queue", "bench").add("count", EngineTasks).toString();
        for (auto _ : state) {
            // The plug-in's handler returns only after every task it queued has finished.
            plugin->call("queue", params);
        }
        state.SetItemsProcessed(state.iterations() * EngineTasks);
        // The service is stopped before the plug-ins are unloaded, and both happen before the
        // scope closes.
        tasks->stopService();
        manager->unload(0);
    }
    engine->stop();
    pool->stop();
}

} // namespace

// Each case runs three iterations on wall-clock time, because the work runs on threads other than
// the benchmark's.
BENCHMARK(BM_ThreadPool_Post)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Asio_Post)->Arg(PoolItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Registration order puts each Vorn case just before or after its Asio peer of the same size.
BENCHMARK(BM_TaskEngine_Queue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Asio_Post)->Arg(EngineTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TaskEngine_ThroughBus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
