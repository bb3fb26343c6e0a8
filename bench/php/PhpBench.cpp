// A PHP echo operation (JSON in, the same JSON out) through the bus, against php-fpm, in one run:
//   FpmEcho/N   - php-fpm (static pool of N children) running the same decode-and-encode, driven
//                 by N FastCGI clients over a unix socket (kept connections);
//   PhpEcho/N   - N callers of the "echo" operation of a PHP service through the service bus and
//                 the PHP worker pool with N workers (the worker script the platform ships);
//   PhpEmpty/1  - an operation that does nothing, 1 worker: the pool's own cost per call.
// Counters: calls/s, microseconds per call and, for PhpEcho, the ratio to FpmEcho with as many
// workers (vsFpm > 1: the bus is faster).
#include <Vorn/Log/LogNull.h>
#include <Vorn/System/Spawner.h>
#include <VornPlatform/Plugins/LogFilter.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>
#include <VornPlatform/Plugins/PluginPhp.h>
#include <VornPlatform/Plugins/ServiceProxy.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Each caller thread keeps calling until this much time has passed since runCallers began; the
// rate divides by the time actually elapsed, which includes thread start, connection setup and
// join.
constexpr auto kMeasure = 3s;

// Sent unchanged as the request body and expected back unchanged; record() writes it as one
// FastCGI record with a 16-bit length, so it must stay under 65536 bytes.
const std::string kPayload =
    R"({"reference":"invoice-2024-000123","queue":"platform/reports","customer":"Müller & Söhne GmbH",)"
    R"("amount":1234.5,"items":17,"tags":["nightly","export","pdf","mail"],"options":{"format":"A4",)"
    R"("copies":2,"duplex":true,"note":"Deliver before the 31st"},"requestedBy":"scheduler"})";

// FpmEcho writes this only when its run succeeds, and PhpEcho reads it for vsFpm; the FpmEcho
// registration comes first, so the entry exists by the time PhpEcho with the same count runs.
std::map<int, double> g_fpm; // calls/s by worker count

struct Figures {
    double callsPerSecond = 0;
};

/// Runs `callers` threads that call `one()` in a loop for the measuring time; one() returns false
/// on a wrong reply.
template <class MakeCaller> Figures runCallers(int callers, MakeCaller makeCaller)
{
    // Each thread counts in a local and adds to this once at the end, so the shared atomic is not
    // touched on every call.
    std::atomic<long long> calls{0};
    std::atomic<bool> failed{false};
    const auto until = std::chrono::steady_clock::now() + kMeasure;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        // makeCaller runs inside each thread, so every thread builds its own caller; for php-fpm
        // that means one connection per thread.
        threads.emplace_back([&] {
            auto one = makeCaller();
            long long mine = 0;
            while (std::chrono::steady_clock::now() < until) {
                // A wrong reply stops only this thread; the others run on until the deadline, and
                // the error is raised after all have joined.
                if (!one()) {
                    failed = true;
                    break;
                }
                ++mine;
            }
            calls += mine;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checked only after every thread has joined, so no std::thread is destroyed while still
    // joinable.
    if (failed) {
        throw std::runtime_error("a call got a wrong reply");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Example: 8 threads totalling 24000 calls over 3.0 s elapsed give 8000 calls/s.
    return Figures{static_cast<double>(calls.load()) / seconds};
}

// ---- php-fpm over FastCGI ----------------------------------------------------------------------

class FpmPool {
public:
    // The pid in the directory name keeps concurrent runs apart; the directory holds the config,
    // the log and the socket, and the destructor removes it.
    explicit FpmPool(int children)
        : m_dir(std::filesystem::temp_directory_path() / ("vorn-bench-fpm-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_dir);
        // php-fpm will not run as root unless given -R, so root gets that flag plus root user and
        // group lines in the pool section.
        const bool root = ::geteuid() == 0;
        std::ofstream(m_dir / "fpm.conf")
            << "[global]\nerror_log = " << (m_dir / "fpm.log").string() << "\ndaemonize = no\n[bench]\n"
            << (root ? "user = root\ngroup = root\n" : "") << "listen = " << socketPath()
            << "\npm = static\npm.max_children = " << children << "\npm.max_requests = 0\n";
        Vorn::System::Spawner::Request request;
        // -F keeps php-fpm in the foreground, so m_pid is the master that the destructor signals,
        // and -y points it at the generated config.
        request.argv = {"/usr/sbin/php-fpm8.2", "-F", "-y", (m_dir / "fpm.conf").string()};
        if (root) {
            request.argv.push_back("-R");
        }
        // Both output streams of php-fpm go to /dev/null; this end of the descriptor is closed
        // once spawn has returned.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        request.stdoutFd = quiet;
        request.stderrFd = quiet;
        m_pid = Vorn::System::Spawner::instance().spawn(request);
        ::close(quiet);
        // Polls the socket up to 500 times at 10 ms intervals, about 5 s, until the master accepts
        // connections.
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int fd = connectSocket();
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("php-fpm did not start");
    }
    ~FpmPool()
    {
        ::kill(m_pid, SIGQUIT);
        Vorn::System::Spawner::waitExit(m_pid);
        std::filesystem::remove_all(m_dir);
    }
    std::string socketPath() const { return (m_dir / "fpm.sock").string(); }
    // Returns a connected descriptor that the caller owns, or -1 when nothing listens yet.
    int connectSocket() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

/// One FastCGI client on a kept connection: POSTs the payload to the echo script, checks the body.
class FastCgiClient {
public:
    // The whole request byte sequence is built once here and resent unchanged by every call() on
    // the same kept connection.
    FastCgiClient(const FpmPool& pool, std::string script) : m_fd(pool.connectSocket())
    {
        if (m_fd < 0) {
            throw std::runtime_error("cannot connect to php-fpm");
        }
        std::string params;
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"SCRIPT_FILENAME", script},
                                                              {"REQUEST_METHOD", "POST"},
                                                              {"CONTENT_TYPE", "application/json"},
                                                              {"CONTENT_LENGTH", std::to_string(kPayload.size())},
                                                              {"REQUEST_URI", "/echo"},
                                                              {"QUERY_STRING", ""},
                                                              {"SERVER_PROTOCOL", "HTTP/1.1"},
                                                              {"GATEWAY_INTERFACE", "CGI/1.1"}}) {
            // Each length is written as a single byte, the FastCGI short form, valid only for
            // names and values under 128 bytes; the script path must stay that short.
            params += static_cast<char>(name.size());
            params += static_cast<char>(value.size());
            params += name + value;
        }
        // Role 1 (responder) in two big-endian bytes, then flags 1, which asks php-fpm to keep the
        // connection open after the request.
        const std::string begin{0, 1, 1, 0, 0, 0, 0, 0}; // responder, keep the connection
        // BEGIN_REQUEST (1), the params stream (4) and the stdin stream (5), each stream closed by
        // an empty record of its type.
        m_request = record(1, begin) + record(4, params) + record(4, "") + record(5, kPayload) + record(5, "");
    }
    ~FastCgiClient() { ::close(m_fd); }

    // Reads records until END_REQUEST (type 3), collects STDOUT (type 6) content, and reads but
    // discards any other type, such as stderr, along with each record's padding.
    bool call()
    {
        if (::send(m_fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_request.size())) {
            return false;
        }
        std::string out;
        for (;;) {
            unsigned char header[8];
            if (!readAll(header, 8)) {
                return false;
            }
            // Content length is big-endian in bytes 4 and 5, and byte 6 gives the padding read
            // after it; example: 0x01 and 0x2C give 300 bytes.
            const std::size_t length = (header[4] << 8) | header[5];
            std::string content(length + header[6], '\0');
            if (!readAll(content.data(), content.size())) {
                return false;
            }
            if (header[1] == 6) {
                out.append(content, 0, length);
            } else if (header[1] == 3) {
                break;
            }
        }
        // STDOUT carries the CGI headers, a blank line, then the body; the body must match the
        // payload byte for byte.
        const std::size_t body = out.find("\r\n\r\n");
        return body != std::string::npos && out.compare(body + 4, std::string::npos, kPayload) == 0;
    }

private:
    // Header: version 1, type, request id 1 in two bytes, big-endian content length, no padding,
    // one reserved byte.
    static std::string record(int type, const std::string& content)
    {
        std::string r{1,
                      static_cast<char>(type),
                      0,
                      1,
                      static_cast<char>(content.size() >> 8),
                      static_cast<char>(content.size() & 0xff),
                      0,
                      0};
        return r + content;
    }
    // recv may return fewer bytes than asked for, so this loops; a closed peer (0) or an error
    // gives false.
    bool readAll(void* data, std::size_t size)
    {
        auto* at = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::recv(m_fd, at, size, 0);
            if (n <= 0) {
                return false;
            }
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd;
    std::string m_request;
};

// ---- the bus with the PHP worker pool ------------------------------------------------------

class PhpBus {
public:
    explicit PhpBus(int workers)
    {
        Vorn::Async::ProcessPool::Options options;
        options.executable = "/usr/bin/php";
        options.params = "\"" VORN_SOURCE_DIR "/php/worker.php\"";
        options.environment["VORN_PHP_PLUGINS"] = VORN_BENCH_PHP_DIR "/plugins";
        options.maxWorkers = static_cast<std::size_t>(workers);
        // Set high enough that workers are not recycled during a run, to match pm.max_requests = 0
        // on the php-fpm side.
        options.maxRequests = 1000000; // php-fpm keeps its children as long
        options.responseTimeout = 60s;
        m_pool->start(options);
        m_manager->registerPlugin(
            std::make_shared<VornPlatform::Plugins::PluginPhp>(m_log, m_pool, "Vorn\\Platform\\Plugin\\ServiceManager",
                                                               std::make_shared<VornPlatform::Plugins::LogFilter>()));
        m_proxy = m_manager->serviceProxy("BenchPhp", true);
    }
    ~PhpBus()
    {
        // Unloads the plugins first and only then stops the worker pool, allowing it up to 5 s.
        m_manager->unload(0);
        m_pool->stop(5s);
    }
    VornPlatform::Plugins::ServiceProxy& proxy() { return *m_proxy; }

private:
    // Declaration order matters: m_pool and m_manager are built from m_log in their initializers,
    // so m_log must stay first.
    std::shared_ptr<Vorn::Log::ILog> m_log = std::make_shared<Vorn::Log::LogNull>();
    std::shared_ptr<VornPlatform::Plugins::PhpDaemon::ProcessManager> m_pool =
        std::make_shared<VornPlatform::Plugins::PhpDaemon::ProcessManager>();
    std::shared_ptr<VornPlatform::Plugins::Manager> m_manager =
        std::make_shared<VornPlatform::Plugins::Manager>(m_log, 0);
    std::shared_ptr<VornPlatform::Plugins::ServiceProxy> m_proxy;
};

void report(benchmark::State& state, const Figures& figures)
{
    state.counters["calls/s"] = figures.callsPerSecond;
    // Per-caller latency: N callers run in parallel, so each call takes N over the total rate;
    // example: 8 callers at 16000 calls/s give 1e6/16000*8 = 500 us.
    state.counters["us/call"] = 1e6 / figures.callsPerSecond * static_cast<double>(state.range(0));
}

// Starts a fresh php-fpm pool for every run; a missing binary, a start timeout or a wrong reply
// skips this benchmark with the message.
void FpmEcho(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        try {
            FpmPool fpm(workers);
            const std::string script = VORN_BENCH_PHP_DIR "/fpm-echo.php";
            const Figures figures = runCallers(workers, [&] {
                // Held by shared_ptr so the returned lambda can be copied; the connection closes
                // when the last copy is destroyed at the end of the thread.
                auto client = std::make_shared<FastCgiClient>(fpm, script);
                return [client] { return client->call(); };
            });
            g_fpm[workers] = figures.callsPerSecond;
            report(state, figures);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

void PhpEcho(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PhpBus bus(workers);
        const Figures figures = runCallers(workers, [&] {
            // The reply only has to be longer than the payload; it is not compared with the
            // payload byte for byte.
            return [&bus] { return bus.proxy().callText("echo", kPayload).size() > kPayload.size(); };
        });
        report(state, figures);
        // vsFpm appears only when FpmEcho with the same worker count succeeded earlier in the run.
        if (const auto fpm = g_fpm.find(workers); fpm != g_fpm.end()) {
            state.counters["vsFpm"] = figures.callsPerSecond / fpm->second;
        }
    }
}

void PhpEmpty(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PhpBus bus(workers);
        // Any non-empty reply counts as a successful call.
        report(state,
               runCallers(workers, [&] { return [&bus] { return !bus.proxy().callText("empty", "{}").empty(); }; }));
    }
}

} // namespace

// One iteration each, since runCallers measures for itself; the reported figures are the counters,
// not the benchmark library's own timing.
BENCHMARK(FpmEcho)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(PhpEcho)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(PhpEmpty)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
