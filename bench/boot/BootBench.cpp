// The host's boot and stop as a user sees them: from exec to the console's "booted" line, and from
// SIGTERM to the process's exit, with every boot step, ten signed plug-ins and the PHP pool (at
// most 4 workers, the sample PHP plug-in). Each repetition is one boot and one stop of a fresh
// process; the report gives the median of 20. A second run with each step timed shows where the
// time goes (the boot log's own timestamps have whole seconds only).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Calls "BootPhp.hold" over the RPC API on `count` connections at once and waits for the replies.
void holdPhpWorkers(int port, int count)
{
    std::vector<std::thread> callers;
    for (int i = 0; i < count; ++i) {
        callers.emplace_back([port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string request = "BootPhp hold {}\n";
                if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                    // The greeting line, then the reply line.
                    std::string got;
                    char buffer[512];
                    ssize_t n = 0;
                    while (std::count(got.begin(), got.end(), '\n') < 2 &&
                           (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                        got.append(buffer, static_cast<size_t>(n));
                    }
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
}

/// The number of PHP processes whose parent is `parent`.
int phpChildCount(pid_t parent)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readAll(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent && state != 'Z' && stat.find("(php") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

/// A folder with a copy of the host (its own single-instance lock) and its configuration.
class Installation {
public:
    explicit Installation(const std::string& program)
    {
        char pattern[] = "/tmp/vorn-bench-boot-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_host = m_dir / fs::path(program).filename();
        fs::copy_file(program, m_host);
        const fs::path source = VORN_SOURCE_DIR;
        std::ofstream(m_dir / "platform.ini")
            << "[platform]\ndataPath=" << (m_dir / "data").string() << "\n"
            << "[plugins.dll]\nmask=*plugin_*.so\npath=" << VORN_BENCH_BOOT_PLUGINS_DIR
            << "\ntrustStore=" << VORN_BENCH_TRUST_STORE << "\n"
            << "[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\""
            << (source / "php/worker.php").string() << "\"\nmaxWorkers=4\n"
            << "[plugins.php.env]\nAPP_ENV=production\nVORN_PHP_PLUGINS=" << (source / "examples").string() << ":"
            << (source / "bench/boot/php-plugins").string() << "\n"
            << "[server]\nenabled=1\nport=0\nhttpEnabled=1\nhttpLocalhostOnly=1\n"
            << "[messages]\nport=0\n";
    }
    ~Installation()
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    struct Run {
        int phpWorkers = 0;
        double bootSeconds = 0;
        double stopSeconds = 0;
        std::string steps; ///< what the host wrote on standard error
    };

    /// One boot and stop of a fresh process.
    Run run() const
    {
        fs::remove_all(m_dir / "data");
        const fs::path errors = m_dir / "stderr.txt";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string host = m_host.string();
        const std::string config = (m_dir / "platform.ini").string();
        const auto begin = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::execl(host.c_str(), host.c_str(), "app", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        const auto deadline = begin + std::chrono::seconds(60);
        while (text.find(" booted | ") == std::string::npos && Clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(out[0], buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                text.append(buffer, static_cast<size_t>(got));
            }
        }
        Run result;
        result.bootSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (text.find(" booted | ") == std::string::npos) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(out[0]);
            throw std::runtime_error("the host did not boot: " + text + readAll(errors));
        }
        // Before its console handler is in place a signal ends the host at once: wait for its
        // record, on the console once the log was handed over, else in the boot log (written
        // once a second).
        const auto logged = [&] {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 0) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(out[0], buffer, sizeof buffer);
                if (got > 0) {
                    text.append(buffer, static_cast<size_t>(got));
                }
            }
            if (text.find("Console stop handler installed") != std::string::npos) {
                return true;
            }
            for (const auto& entry : fs::directory_iterator(m_dir / "data")) {
                if (entry.path().filename().string().rfind("bootlog-", 0) == 0 &&
                    readAll(entry.path()).find("Console stop handler installed") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        while (!logged() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Four PHP calls at once: the pool runs four workers when the stop comes.
        std::smatch port;
        if (!std::regex_search(text, port, std::regex(R"(API RPC Server started \| port=(\d+))"))) {
            throw std::runtime_error("no RPC port in: " + text);
        }
        holdPhpWorkers(std::stoi(port[1]), 4);
        result.phpWorkers = phpChildCount(pid);
        // The rest of the console output goes on into the pipe; it stays far below its size.
        const auto stopBegin = Clock::now();
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.stopSeconds = std::chrono::duration<double>(Clock::now() - stopBegin).count();
        ::close(out[0]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the host did not stop cleanly: " + readAll(errors));
        }
        result.steps = readAll(errors);
        return result;
    }

private:
    fs::path m_dir;
    fs::path m_host;
};

/// Per step and phase, the durations of every run in milliseconds.
std::map<std::pair<std::string, std::string>, std::vector<double>> g_steps;
std::vector<std::string> g_stepOrder;
/// Per program, the boot and stop times of every run in milliseconds.
std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> g_runs;

void recordSteps(const std::string& text)
{
    static const std::regex line(R"(Step time \| name=([^|]+) \| phase=(start|stop) \| us=(\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        if (std::find(g_stepOrder.begin(), g_stepOrder.end(), name) == g_stepOrder.end()) {
            g_stepOrder.push_back(name);
        }
        g_steps[{name, (*it)[2]}].push_back(std::stod((*it)[3]) / 1000.0);
    }
}

void bootAndStop(benchmark::State& state, const char* program, bool timedSteps)
{
    static std::map<std::string, std::unique_ptr<Installation>> installations;
    auto& installation = installations[program];
    if (!installation) {
        installation = std::make_unique<Installation>(program);
    }
    for (auto _ : state) {
        try {
            const Installation::Run run = installation->run();
            state.SetIterationTime(run.bootSeconds);
            state.counters["stop_ms"] = run.stopSeconds * 1000.0;
            state.counters["php_workers"] = run.phpWorkers;
            g_runs[program].first.push_back(run.bootSeconds * 1000.0);
            g_runs[program].second.push_back(run.stopSeconds * 1000.0);
            if (timedSteps) {
                recordSteps(run.steps);
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Boot time in the benchmark's time column; stop time in the counter stop_ms.
    benchmark::RegisterBenchmark("Boot/VornPlatform", bootAndStop, VORN_BENCH_HOST, false)
        ->Iterations(1)
        ->Repetitions(20)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Boot/TimedSteps", bootAndStop, VORN_BENCH_TIMED_HOST, true)
        ->Iterations(1)
        ->Repetitions(20)
        ->ReportAggregatesOnly(true)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    constexpr double goalMs = 300;
    for (const auto& [program, runs] : g_runs) {
        const double boot = median(runs.first);
        const double stop = median(runs.second);
        std::printf("\n%s, median of %zu runs: boot %.0f ms (goal <= %.0f: %s), stop %.0f ms (goal <= %.0f: %s)\n",
                    fs::path(program).filename().c_str(), runs.first.size(), boot, goalMs,
                    boot <= goalMs ? "met" : "missed", stop, goalMs, stop <= goalMs ? "met" : "missed");
    }
    if (!g_stepOrder.empty()) {
        std::printf("\nMedian time per boot step (ms), %zu runs:\n%-20s %10s %10s\n",
                    g_steps[{g_stepOrder.front(), "start"}].size(), "step", "start", "stop");
        for (const std::string& name : g_stepOrder) {
            std::printf("%-20s %10.2f %10.2f\n", name.c_str(), median(g_steps[{name, "start"}]),
                        median(g_steps[{name, "stop"}]));
        }
    }
    return 0;
}
