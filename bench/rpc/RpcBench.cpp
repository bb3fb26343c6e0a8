// RPC API round trips against Redis, in one run and the same shape: one line in, one line out,
// an in-memory lookup of one key, no pipelining.
//   RedisGet/N - redis-benchmark GET with N clients against a private redis-server on loopback;
//   RpcGet/N   - N connections to the RPC server, each calling a built-in operation that reads one
//                key of a map ("Bench get {"key":...}") and waiting for the reply before the next.
//   RpcConnect/W - four clients connecting again and again, each connection making one such call,
//                on a server that tells the host's workers from other clients as the host does:
//                W worker processes (children of the bench that connect nowhere) listed as
//                serving a request all along, so every connection asks who holds its socket; 0 as
//                a host with no PHP workers or with only idle ones, where no connection asks.
//                Counter: connections/s.
// Counters: requests/s, p99 latency in microseconds and, for RpcGet, the ratio to RedisGet with
// the same number of connections (vsRedis > 1: the RPC API is faster).
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/Service.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Api/RpcServer.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PluginBuiltIn.h>

#include <benchmark/benchmark.h>
#include <support/Redis.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kMeasure = 3s;

struct Figures {
    double requestsPerSecond = 0;
    double p99Microseconds = 0;
};
std::map<int, Figures> g_redis; // by connection count, for the ratio

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// Reads up to and including the next LF; false when the connection ended.
bool readLine(int fd, std::string& buffer, std::string& line)
{
    for (;;) {
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line.assign(buffer, 0, end + 1);
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// ---- the RPC server with one built-in lookup service ---------------------------------------

class BenchService : public Vorn::Platform::Service {
public:
    BenchService()
    {
        setReference("Bench");
        for (int i = 0; i < 1000; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "key:%06d", i);
            m_values[key] = "xxx";
        }
        on("get", [this](const Vorn::Variant& params) -> std::string {
            const auto found = m_values.find(params["key"].operator std::string());
            return found == m_values.end() ? "null" : "\"" + found->second + "\"";
        });
    }

private:
    std::map<std::string, std::string> m_values;
};

/// Child processes standing for the host's PHP workers: they connect nowhere, so every client is
/// told from them the way the host tells an outside client from its workers.
class FakeWorkers {
public:
    explicit FakeWorkers(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) {
                    ::pause();
                }
            }
            m_pids.push_back(pid);
        }
    }
    ~FakeWorkers()
    {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    const std::vector<pid_t>& pids() const { return m_pids; }

private:
    std::vector<pid_t> m_pids;
};

class RpcHost {
public:
    /// With `workers`, the server asks who a client is as the host does with its PHP pool.
    explicit RpcHost(const FakeWorkers* workers = nullptr)
    {
        m_engine->start();
        m_engine->addQueue("platform/services", 4);
        m_engine->addQueue("platform/apiConnections", 64);
        auto builtIn = std::make_shared<VornPlatform::Plugins::PluginBuiltIn>(
            m_manager.get(), m_log, std::make_shared<VornPlatform::Plugins::LogFilter>());
        builtIn->addService(std::make_shared<BenchService>());
        m_manager->registerPlugin(builtIn);
        VornPlatform::Api::Options options;
        options.name = "API RPC Server";
        options.localhostOnly = true;
        options.localUserOnly = true;
        options.acceptQueue = "platform/services";
        options.connectionQueue = "platform/apiConnections";
        if (workers != nullptr) {
            const std::vector<pid_t> pids = workers->pids();
            options.callerOfHostWorker = [pids](pid_t pid) -> std::optional<Vorn::Platform::Caller> {
                if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
                    return std::nullopt;
                }
                return Vorn::Platform::Caller::hostWorker();
            };
            options.hostWorkerProcesses = [pids] { return pids; };
        }
        m_server = std::make_shared<VornPlatform::Api::RpcServer>(m_log, m_engine, m_manager, options);
        m_server->start();
    }
    ~RpcHost()
    {
        m_server->stop();
        m_manager->unload(0);
        m_engine->stop();
        m_pool->stop();
    }
    int port() { return m_server->port(); }

private:
    std::shared_ptr<Vorn::Log::ILog> m_log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<Vorn::Async::Threads::Manager> m_pool =
        std::make_shared<Vorn::Async::Threads::Manager>(m_log, Vorn::Async::Threads::Options{60s});
    std::shared_ptr<Vorn::Events::Manager> m_events = std::make_shared<Vorn::Events::Manager>(m_log);
    std::shared_ptr<Vorn::Tasks::Manager> m_engine = std::make_shared<Vorn::Tasks::Manager>(m_pool, m_log, m_events);
    std::shared_ptr<VornPlatform::Plugins::Manager> m_manager =
        std::make_shared<VornPlatform::Plugins::Manager>(m_log, 0);
    std::shared_ptr<VornPlatform::Api::RpcServer> m_server;
};

Figures runRpcClients(int port, int connections)
{
    std::vector<std::vector<uint32_t>> latencies(static_cast<std::size_t>(connections));
    std::atomic<bool> failed{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::chrono::steady_clock::time_point until;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connectLoopback(port);
            std::string buffer;
            std::string line;
            if (fd < 0 || !readLine(fd, buffer, line)) {
                failed = true;
                ++ready;
                return;
            }
            char request[64];
            const int length = std::snprintf(request, sizeof request, "Bench get {\"key\":\"key:%06d\"}\n", c);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(400000);
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            while (std::chrono::steady_clock::now() < until) {
                const auto sent = std::chrono::steady_clock::now();
                if (::send(fd, request, static_cast<std::size_t>(length), MSG_NOSIGNAL) != length ||
                    !readLine(fd, buffer, line) || line != "{\"result\":0,\"data\":\"xxx\"}\n") {
                    failed = true;
                    break;
                }
                mine.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent)
                        .count()));
            }
            ::close(fd);
        });
    }
    while (ready < connections) {
        std::this_thread::sleep_for(1ms);
    }
    const auto started = std::chrono::steady_clock::now();
    until = started + kMeasure;
    go = true;
    for (std::thread& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<uint32_t> all;
    for (const auto& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    if (failed || all.empty()) {
        throw std::runtime_error("RPC client failed");
    }
    const std::size_t p99 = all.size() * 99 / 100;
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(p99), all.end());
    return Figures{static_cast<double>(all.size()) / seconds, all[p99] / 1000.0};
}

/// `clients` threads connecting, making one call and closing, for kMeasure: connections a second.
double runConnectingClients(int port, int clients)
{
    std::atomic<bool> failed{false};
    std::atomic<long> connections{0};
    const auto until = std::chrono::steady_clock::now() + kMeasure;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            char request[64];
            const int length = std::snprintf(request, sizeof request, "Bench get {\"key\":\"key:%06d\"}\n", c);
            while (!failed && std::chrono::steady_clock::now() < until) {
                const int fd = connectLoopback(port);
                std::string buffer;
                std::string line;
                if (fd < 0 || !readLine(fd, buffer, line) ||
                    ::send(fd, request, static_cast<std::size_t>(length), MSG_NOSIGNAL) != length ||
                    !readLine(fd, buffer, line) || line != "{\"result\":0,\"data\":\"xxx\"}\n") {
                    failed = true;
                }
                if (fd >= 0) {
                    // Closed with a reset: thousands a second would otherwise use up the ports
                    // waiting out their TIME_WAIT.
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::close(fd);
                }
                ++connections;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failed) {
        throw std::runtime_error("RPC client failed");
    }
    return static_cast<double>(connections) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// ---- Redis ------------------------------------------------------------------------------------

/// redis-benchmark GET with `clients` connections against a server whose key holds a 3-byte value
/// like the RPC case.
Figures runRedisBenchmark(const BenchSupport::RedisServer& redis, int clients)
{
    const int requests = clients == 1 ? 100000 : 400000;
    const std::string csv =
        redis.benchmark({"-t", "get", "-c", std::to_string(clients), "-n", std::to_string(requests)});
    const auto figures = BenchSupport::redisFigures(csv);
    const auto get = figures.find("GET");
    if (get == figures.end() || get->second.size() < 6) {
        throw std::runtime_error("redis-benchmark printed no GET line: " + csv);
    }
    return Figures{get->second[0], get->second[5] * 1000.0};
}

void report(benchmark::State& state, const Figures& figures)
{
    state.counters["requests/s"] = figures.requestsPerSecond;
    state.counters["p99_us"] = figures.p99Microseconds;
}

void RedisGet(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        try {
            BenchSupport::RedisServer redis;
            // redis-benchmark without -r asks for this very key.
            redis.cli({"set", "key:__rand_int__", "xxx"});
            const Figures figures = runRedisBenchmark(redis, clients);
            g_redis[clients] = figures;
            report(state, figures);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

void RpcGet(benchmark::State& state)
{
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RpcHost host;
        const Figures figures = runRpcClients(host.port(), connections);
        report(state, figures);
        if (const auto redis = g_redis.find(connections); redis != g_redis.end()) {
            state.counters["vsRedis"] = figures.requestsPerSecond / redis->second.requestsPerSecond;
        }
    }
}

void RpcConnect(benchmark::State& state)
{
    const FakeWorkers workers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RpcHost host(&workers);
        state.counters["connections/s"] = runConnectingClients(host.port(), 4);
    }
}

} // namespace

BENCHMARK(RedisGet)->Arg(1)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(RpcGet)->Arg(1)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(RpcConnect)->Arg(0)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
