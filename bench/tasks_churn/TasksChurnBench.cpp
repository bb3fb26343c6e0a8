// Connection churn on the task engine: 100,000 short tasks added one after the other while the
// housekeeping drops finished runs, as a server that runs each connection
// as a task sees under a burst. What matters is that adding stays flat: the figures are the
// latency of addTask over the whole run and in its first and last tenth.

#include <benchmark/benchmark.h>
#include <support/Countdown.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Tasks/Manager.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int ChurnTasks = 100000;
constexpr int Workers = 8;
constexpr int InFlight = 1000;

using BenchSupport::Countdown;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

void BM_TaskEngine_Churn(benchmark::State& state)
{
    auto log = std::make_shared<Vorn::Log::LogNull>();
    auto pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    Vorn::Tasks::Manager engine(pool, log, events);
    // Runs are kept a second after their end and dropped by a pass every 200 ms: tens of
    // thousands of them are retained while adding goes on, as in a burst of connections.
    engine.setFinishedRunRetention(std::chrono::milliseconds(1000), std::chrono::milliseconds(200));
    engine.start();
    engine.addQueue("churn", Workers);
    std::vector<double> latencies(ChurnTasks);
    for (auto _ : state) {
        Countdown countdown(ChurnTasks);
        std::atomic<int> ended{0};
        for (int i = 0; i < ChurnTasks; ++i) {
            // Connections come as fast as they are served, a bounded number at a time, so that
            // adding goes on all through the housekeeping passes.
            while (i - ended.load(std::memory_order_acquire) > InFlight)
                std::this_thread::yield();
            const auto before = std::chrono::steady_clock::now();
            engine.addTask(std::make_shared<Vorn::Tasks::Task>(
                               "connection", [](Vorn::Tasks::RunContext&) { return true; },
                               [&countdown, &ended](Vorn::Tasks::FinishContext&) {
                                   ended.fetch_add(1, std::memory_order_release);
                                   countdown.done();
                               }),
                           "churn");
            latencies[static_cast<size_t>(i)] =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
        }
        countdown.wait();
    }
    const auto tenth = static_cast<std::ptrdiff_t>(ChurnTasks / 10);
    const std::vector<double> first(latencies.begin(), latencies.begin() + tenth);
    const std::vector<double> last(latencies.end() - tenth, latencies.end());
    state.counters["add_p50_us"] = percentile(latencies, 0.5);
    state.counters["add_p999_us"] = percentile(latencies, 0.999);
    state.counters["add_max_us"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["first10pct_max_us"] = *std::max_element(first.begin(), first.end());
    state.counters["last10pct_max_us"] = *std::max_element(last.begin(), last.end());
    state.SetItemsProcessed(state.iterations() * ChurnTasks);
    engine.stop();
    pool->stop();
}

} // namespace

BENCHMARK(BM_TaskEngine_Churn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
