// Throughput of the thread pool and the task engine, each beside boost::asio::thread_pool doing
// the same empty work, so that one run gives both figures and their ratio.

#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Tasks/Manager.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>

namespace {

constexpr int PoolItems = 1000000;
constexpr int EngineTasks = 100000;
constexpr int Workers = 8;

class QuietLog : public Vorn::Log::ILog {
public:
    QuietLog() { setMinimalLevel(Vorn::Log::Level::Critical); }
    void log(Vorn::Log::Level, const std::string&, const std::string&, Vorn::Log::DataType, const char*, int) override {}
};

// Counts finished items and lets the poster wait for the last one.
class Countdown {
public:
    explicit Countdown(int count) : m_left(count) {}
    void done()
    {
        if (m_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(m_mutex);
            m_cv.notify_all();
        }
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_left.load(std::memory_order_acquire) == 0; });
    }

private:
    std::atomic<int> m_left;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

void BM_ThreadPool_Post(benchmark::State& state)
{
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(std::make_shared<QuietLog>(),
                                                                Vorn::Async::Threads::Options{std::chrono::seconds(60)});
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
    pool.join();
}

void BM_TaskEngine_Queue(benchmark::State& state)
{
    auto log = std::make_shared<QuietLog>();
    auto pool = std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{std::chrono::seconds(60)});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    Vorn::Tasks::Manager engine(pool, log, events);
    engine.start();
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
    engine.stop();
    pool->stop();
}

} // namespace

BENCHMARK(BM_ThreadPool_Post)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Asio_Post)->Arg(PoolItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TaskEngine_Queue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Asio_Post)->Arg(EngineTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
