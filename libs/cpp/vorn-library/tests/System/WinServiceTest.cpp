/*
 * Checks WinService on Linux in three ways. The fixture program vorn_service_app is run as a
 * service and the messages it sends to a notify socket are read back. The control dispatcher is
 * driven directly through a subclass that records each handler call. Unit files are installed into
 * a temporary folder set by VORN_SYSTEMD_UNIT_DIR, including values that must be refused before
 * anything is written.
 */
#include <Vorn/System/WinService.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Vorn::System::WinService;
namespace fs = std::filesystem;

using Vorn::Test::NotifySocket;

// Spawns the fixture program with this process's environment followed by extraEnvironment; returns
// its pid, or -1 with a failure recorded if posix_spawn fails.
pid_t start(const std::vector<std::string>& extraEnvironment)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    // envp points into env's strings, so env must outlive the spawn.
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = Vorn::Test::fixtureProgram("vorn_service_app");
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

TEST(WinServiceTest, ReportsItsStatesToTheNotifySocketAndStopsOnSigterm)
{
    Vorn::Test::TempDir dir;
    NotifySocket notify(dir / "notify");
    // As the expectations below show, SERVICE_STOP_HINT is the stop hint in milliseconds and
    // SERVICE_EXIT the exit code the fixture ends with.
    const pid_t pid = start({"NOTIFY_SOCKET=" + notify.path(), "SERVICE_STOP_HINT=7000", "SERVICE_EXIT=3"});
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
    ::kill(pid, SIGTERM);
    // The 7000 ms hint becomes 7000000 µs.
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=7000000");
    // The body's own request with a hint of 0 still extends the time-out by 5 s.
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000");
    // The exit code also reaches the service manager as EXIT_STATUS.
    EXPECT_EQ(notify.next(), "STATUS=Stopped\nEXIT_STATUS=3");
    int status = 0;
    // Reaps the child and checks that it exited normally with the code it reported.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(WinServiceTest, OutsideTheServiceManagerDispatchFails)
{
    // An empty NOTIFY_SOCKET means no service manager: exit code 101 and code 1063 in the message.
    const auto result = Vorn::Test::runChild({Vorn::Test::fixtureProgram("vorn_service_app")}, {"NOTIFY_SOCKET="});
    EXPECT_EQ(result.exitCode, 101);
    EXPECT_NE(result.err.find("Not started by the service manager"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("code=1063"), std::string::npos) << result.err;

    // A notify socket nobody listens on: the running report fails, so the body never runs.
    Vorn::Test::TempDir dir;
    const auto unheard = Vorn::Test::runChild({Vorn::Test::fixtureProgram("vorn_service_app")},
                                              {"NOTIFY_SOCKET=" + (dir / "nobody").string(), "SERVICE_EXIT=7"});
    // Exit 1 rather than the configured 7.
    EXPECT_EQ(unheard.exitCode, 1) << unheard.err;
}

// Records each handler call and exposes m_stopping, so the dispatcher's effects can be checked
// without a running service.
class RecordingService : public WinService {
public:
    using WinService::m_stopping;
    std::vector<std::string> calls;
    void* lastEventData = nullptr;

protected:
    uint32_t run() override { return 0; }
    uint32_t onStop() override
    {
        calls.push_back("stop");
        return 5000;
    }
    uint32_t onPreShutdown() override
    {
        calls.push_back("preshutdown");
        return 0;
    }
    void onPowerEvent(unsigned long type, void* data) override
    {
        calls.push_back("power " + std::to_string(type));
        lastEventData = data;
    }
};

TEST(WinServiceTest, Controls)
{
    // Each control goes to a fresh service with event type 7 and a data pointer: stop and
    // pre-shutdown must set m_stopping, the power event must pass type and pointer through, and
    // other controls give CallNotImplemented.
    const struct {
        uint32_t control;
        uint32_t result;
        std::vector<std::string> calls;
        bool stopping;
    } cases[] = {
        {WinService::ControlStop, 0, {"stop"}, true},
        {WinService::ControlPreShutdown, 0, {"preshutdown"}, true},
        {WinService::ControlPowerEvent, 0, {"power 7"}, false},
        {4 /* interrogate */, WinService::CallNotImplemented, {}, false},
        {10 /* parameter change */, WinService::CallNotImplemented, {}, false},
    };
    int data = 0;
    for (const auto& c : cases) {
        RecordingService service;
        EXPECT_EQ(service.control(c.control, 7, &data), c.result) << c.control;
        EXPECT_EQ(service.calls, c.calls) << c.control;
        EXPECT_EQ(service.m_stopping.load(), c.stopping) << c.control;
        if (c.control == WinService::ControlPowerEvent) {
            EXPECT_EQ(service.lastEventData, &data);
        }
    }
    // Once stop is pending, a further stop reaches nobody.
    RecordingService service;
    service.control(WinService::ControlStop);
    service.control(WinService::ControlStop);
    // Pre-shutdown is also dropped once stop is pending.
    service.control(WinService::ControlPreShutdown);
    EXPECT_EQ(service.calls, std::vector<std::string>{"stop"});
}

class UnitFileTest : public ::testing::Test {
protected:
    // Unit files go to the fixture's temporary folder.
    void SetUp() override { ::setenv("VORN_SYSTEMD_UNIT_DIR", m_dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("VORN_SYSTEMD_UNIT_DIR"); }

    Vorn::Test::TempDir m_dir;
};

TEST_F(UnitFileTest, InstallAndRemove)
{
    EXPECT_FALSE(WinService::serviceExists("vorn-test"));
    // Values that need escaping: a percent sign, quotes, a space, a dollar and a backslash.
    WinService::installService("vorn-test", "Vorn Test", "runs 100% of the \"tests\"", {"service", "-c", "a b$\\"},
                               {"postgresql", "redis-server"}, "vorn");
    EXPECT_TRUE(WinService::serviceExists("vorn-test"));
    const fs::path unit = m_dir / "vorn-test.service";
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // In the unit, % becomes %%, $ becomes $$ and a backslash is doubled; each ExecStart word is
    // quoted, and dependencies get .service and also go in After, behind network.target.
    EXPECT_EQ(Vorn::Test::readFile(unit),
              "[Unit]\n"
              "Description=Vorn Test - runs 100%% of the \"tests\"\n"
              "After=network.target postgresql.service redis-server.service\n"
              "Requires=postgresql.service redis-server.service\n"
              "StartLimitIntervalSec=60\nStartLimitBurst=3\n\n"
              "[Service]\nType=notify\nNotifyAccess=main\n"
              "ExecStart=\"" +
                  exe +
                  "\" \"service\" \"-c\" \"a b$$\\\\\"\n"
                  "User=vorn\n"
                  "Restart=on-failure\nRestartSec=1\nTimeoutStartSec=660\nTimeoutStopSec=90\nKillMode=control-group\n\n"
                  "[Install]\nWantedBy=multi-user.target\n");
    // Readable by all and writable only by the owner, 0644.
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // Installing over an existing unit fails with 1073, removing a missing one with 1060, and
    // nothing is left in the folder.
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { WinService::installService("vorn-test", "Again", "", {}, {}, ""); }), 1073u);
    WinService::removeService("vorn-test");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(WinService::serviceExists("vorn-test"));
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { WinService::removeService("vorn-test"); }), 1060u);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 0);
}

TEST_F(UnitFileTest, ValuesThatCouldAddDirectivesAreRefused)
{
    const auto install = [](std::string name, std::string display, std::vector<std::string> args,
                            std::vector<std::string> deps, std::string account) {
        return Vorn::Test::win32CodeOf([&] { WinService::installService(name, display, "", args, deps, account); });
    };
    // Refused with code 87: names with path parts or spaces, a newline in any value, and a
    // trailing backslash in the display name or description.
    EXPECT_EQ(install("../escape", "x", {}, {}, ""), 87u);
    EXPECT_EQ(install("a b", "x", {}, {}, ""), 87u);
    EXPECT_EQ(install("ok", "line\nExecStartPre=/bin/evil", {}, {}, ""), 87u);
    EXPECT_EQ(install("ok", "x", {"arg\nUser=root"}, {}, ""), 87u);
    EXPECT_EQ(install("ok", "x", {}, {"db.service\nUser=root"}, ""), 87u);
    EXPECT_EQ(install("ok", "x", {}, {}, "root\nExecStartPre=/bin/evil"), 87u);
    EXPECT_EQ(install("ok", "folder C:\\", {}, {}, ""), 87u) << "a trailing backslash joins the next line";
    EXPECT_EQ(Vorn::Test::win32CodeOf([] { WinService::installService("ok", "x", "ends in \\", {}, {}, ""); }), 87u);
    // No refused install leaves a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 0);
    // Empty arguments leave only the quoted program.
    WinService::installService("plain", "Plain", "", {}, {}, "");
    EXPECT_NE(Vorn::Test::readFile(m_dir / "plain.service")
                  .find("ExecStart=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"),
              std::string::npos);
}

} // namespace
