// A stop while the host boots, through the real host: a second stop while a plug-in's init or
// start that never returns holds the boot's stop, and a stop before the command runs.
#include "support/HostFolder.h"
#include "support/ServiceManagerReports.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;
using VornPlatform::Test::inOrder;

class BootStopHostTest : public ::testing::Test {
protected:
    /// The host's command line in `mode` ("app" or "service"), with the service manager's socket as a
    /// service.
    std::vector<std::string> command(const std::string& mode) const
    {
        std::vector<std::string> argv = m_host.argv();
        argv[1] = mode;
        return argv;
    }
    std::string bootLog() const { return Vorn::Test::readBootLogs(m_host.dataPath()); }
    fs::path pidFile() const { return m_host.dataPath() / "VornPlatform.pid"; }
    fs::path dir() const { return m_temp.path(); }

    Vorn::Test::TempDir m_temp;
    VornPlatform::Test::HostFolder m_host{m_temp.path(), VORN_PLATFORM_EXE, {"plugin_good"}};
};

/// Whether the process's main thread blocks SIGTERM: the host has taken the stop signals over.
bool blocksStopSignals(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            const uint64_t mask = std::stoull(Vorn::trim(line.substr(7)), nullptr, 16);
            return (mask & (uint64_t(1) << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

TEST_F(BootStopHostTest, ASecondStopWhileAPluginsInitOrStartHoldsTheBootsStopEndsTheProcessAtOnce)
{
    // A C++ plug-in whose init, or whose service's start, never returns: the first stop cannot end
    // it, and a second stop did nothing either; only SIGKILL ended the host, its PID file left.
    // Meanwhile the boot's records of its wait, at Notice, never reached the console, nor any log
    // once the boot log had handed over (the services' start).
    m_host.install("plugin_state");
    struct Case {
        std::string mode;
        std::string hangs; ///< the variable that makes the fixture hang
        std::string marker;
        std::string step;
    };
    for (const Case& c : {Case{"app", "VORN_PLUGIN_INIT_HANGS", "plugin_good.init", "Plugins"},
                          Case{"app", "VORN_PLUGIN_START_HANGS", "plugin_state.starting", "Services"},
                          Case{"service", "VORN_PLUGIN_INIT_HANGS", "plugin_good.init", "Plugins"}}) {
        SCOPED_TRACE(c.mode + " " + c.hangs);
        fs::remove_all(m_host.dataPath());
        const fs::path markers = dir() / ("markers-" + c.mode + c.step);
        fs::create_directories(markers);
        m_host.configure();
        std::optional<VornPlatform::Test::ServiceManagerReports> notify;
        std::vector<std::string> env = {c.hangs + "=1", "VORN_PLUGIN_MARKER_DIR=" + markers.string()};
        if (c.mode == "service") {
            notify.emplace(dir() / ("notify-" + c.mode));
            env.push_back("NOTIFY_SOCKET=" + notify->path());
        }
        ChildProcess host(command(c.mode), env);
        // What the records go to: the console in app mode, also once the boot log has handed over;
        // the boot log as a service, in its plug-ins' step.
        const auto shown = [&]() -> std::string { return notify ? bootLog() : host.out(); };
        // The step is recorded once it has lasted 10 s.
        const std::string waits = "Boot waits | for=boot step " + c.step;
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] { return fs::exists(markers / c.marker) && shown().find(waits) != std::string::npos; },
            std::chrono::seconds(90)))
            << host.out() << bootLog();
        EXPECT_TRUE(fs::exists(pidFile()));
        host.signal(SIGTERM);
        // The first stop is taken, and said to hold until the step returns.
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] {
                return shown().find("Stop requested during the boot") != std::string::npos &&
                       (!notify || notify->toldStartingWith("STATUS=Stopping: the boot waits for boot step " + c.step));
            },
            std::chrono::seconds(60)))
            << host.out() << bootLog() << (notify ? notify->printed() : "");
        EXPECT_TRUE(fs::exists(pidFile()));
        const auto second = std::chrono::steady_clock::now();
        host.signal(SIGTERM);
        const auto result = host.wait(std::chrono::seconds(60));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
        std::cout << c.mode << " " << c.step << ": exited " << took << " s after the second stop, exit code "
                  << result.exitCode << ", signal " << result.signal << ", PID file "
                  << (fs::exists(pidFile()) ? "left" : "removed") << (notify ? ", told" + notify->printed() : "")
                  << "\n";
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        // At once: the step it left runs forever.
        EXPECT_LT(took, 20);
        EXPECT_FALSE(fs::exists(pidFile()));
        const std::string said = "a second stop request ends the process at once, without stopping what the boot "
                                 "started | waitsFor=boot step " +
                                 c.step;
        EXPECT_TRUE(inOrder(notify ? bootLog() : result.out, {waits, "Stop requested during the boot", said}))
            << result.out << bootLog();
        if (notify) {
            const std::vector<std::string> told = notify->told();
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back(), "STATUS=Stopped\nEXIT_STATUS=1");
        }
    }
}

TEST_F(BootStopHostTest, AStopEndsTheCallsTheBootMakesToAnyService)
{
    // A C++ service whose start asks another plug-in's service again and again, a second a call, 120
    // times: the stop waited for every call, two minutes; the call under way is the plug-in's own
    // code and runs to its end, but no call begins once the boot is stopped.
    m_host.install("plugin_state");
    const fs::path markers = dir() / "markers";
    fs::create_directories(markers);
    m_host.configure();
    ChildProcess host(command("app"), {"VORN_PLUGIN_START_SLEEPS=120", "VORN_PLUGIN_MARKER_DIR=" + markers.string()});
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            host.out();
            return fs::exists(markers / "plugin_good.sleeping");
        },
        std::chrono::seconds(90)))
        << host.out();
    const auto stopped = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    const auto result = host.wait(std::chrono::seconds(180));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::cout << "exited " << took << " s after the stop, exit code " << result.exitCode << ", signal " << result.signal
              << ", PID file " << (fs::exists(pidFile()) ? "left" : "removed") << "\n";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_LT(took, 30);
    EXPECT_FALSE(fs::exists(pidFile()));
    EXPECT_TRUE(inOrder(result.out,
                        {"Boot step ended by the stop | name=Services", "The boot was stopped: the call was not run",
                         "Boot stopped by a stop request | step=Services", "VornPlatform stopped"}))
        << result.out;
}

TEST_F(BootStopHostTest, AStopAtTheVeryStartEndsTheBootAsAStop)
{
    // The host held at its first line on the console (a full pipe), after it took the stop signals
    // over and before its command runs: a SIGTERM there ended the process by the signal's default
    // action, the command's handler not being there yet.
    m_host.configure();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(out[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
    const std::vector<std::string> words = command("app");
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The host's main thread waits to write its first line, the stop signals blocked there.
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    const bool held = Vorn::Test::waitFor(
        [&] {
            return blocksStopSignals(pid) && Vorn::Test::readFile(task + "/wchan").find("pipe") != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    EXPECT_TRUE(held) << Vorn::Test::readFile(task + "/wchan");
    ::kill(pid, SIGTERM);
    // Read on: the host goes on with its first line and finds the stop asked.
    std::string printed;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            printed.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::cout << "stopped at its first line: "
              << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status)))
              << "\n";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << printed.substr(std::min(printed.size(), printed.find_first_not_of('x')));
    EXPECT_FALSE(fs::exists(pidFile()));
    EXPECT_TRUE(inOrder(printed, {"Boot stopped by a stop request | step=Configuration", "VornPlatform stopped"}));
}

} // namespace
