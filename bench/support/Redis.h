#pragma once

// Redis as the peer of the benchmarks that compare a store or an API with it: a private
// redis-server and redis-benchmark's figures.

#include <support/FreePort.h>
#include <Vorn/Async/ProcessCaller.h>
#include <Vorn/System/Spawner.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace BenchSupport {

/// A redis-server on a free loopback port, keeping nothing on disk; stopped with the object.
class RedisServer {
public:
    RedisServer() : m_port(freePort())
    {
        Vorn::System::Spawner::Request request;
        request.argv = {"redis-server",
                        "--port",
                        std::to_string(m_port),
                        "--bind",
                        "127.0.0.1",
                        "--save",
                        "",
                        "--appendonly",
                        "no",
                        "--daemonize",
                        "no",
                        "--dir",
                        "/tmp",
                        "--protected-mode",
                        "yes",
                        "--loglevel",
                        "warning"};
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        request.stdoutFd = quiet;
        request.stderrFd = quiet;
        m_pid = Vorn::System::Spawner::instance().spawn(request);
        ::close(quiet);
        for (int attempt = 0; attempt < 500 && !answers(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RedisServer()
    {
        ::kill(m_pid, SIGTERM);
        Vorn::System::Spawner::waitExit(m_pid);
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return m_port; }

    /// redis-cli with these arguments against this server; its output.
    std::string cli(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"-h", "127.0.0.1", "-p", std::to_string(m_port)});
        return Vorn::Async::ProcessCaller::call("/usr/bin/redis-cli", arguments, std::chrono::seconds(10));
    }

    /// redis-benchmark with these arguments against this server: its --csv output.
    std::string benchmark(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"-h", "127.0.0.1", "-p", std::to_string(m_port)});
        arguments.push_back("--csv");
        return Vorn::Async::ProcessCaller::call("/usr/bin/redis-benchmark", arguments, std::chrono::seconds(300));
    }

private:
    bool answers() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return connected;
    }

    int m_port;
    pid_t m_pid = -1;
};

/// The figures of redis-benchmark's --csv lines by test ("GET", "SET"): requests/s, then the
/// average, minimum, p50, p95, p99 and maximum latency in milliseconds.
inline std::map<std::string, std::vector<double>> redisFigures(const std::string& csv)
{
    std::map<std::string, std::vector<double>> figures;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string test;
        std::getline(fields, test, ',');
        test.erase(std::remove(test.begin(), test.end(), '"'), test.end());
        std::vector<double> values;
        for (std::string field; std::getline(fields, field, ',');) {
            field.erase(std::remove(field.begin(), field.end(), '"'), field.end());
            values.push_back(std::atof(field.c_str()));
        }
        if (!values.empty() && test != "test")
            figures[test] = values;
    }
    return figures;
}

} // namespace BenchSupport
