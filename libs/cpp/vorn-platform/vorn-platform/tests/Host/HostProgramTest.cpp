// The host program run as a child process: commands and exit codes, boot and stop order, the
// single instance, console stop events, the PID file and the boot log.
#include "support/ConsoleLine.h"
#include "support/HostFolder.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <Vorn/Data/RegKey.h>
#include <Vorn/Date.h>
#include <Vorn/Strings.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Vorn::Test::ChildProcess;
using Vorn::Test::NotifySocket;
using Vorn::Test::readFile;
using Vorn::Test::runChild;
using Vorn::Test::writeFile;
using VornPlatform::Test::inOrder;

const std::vector<std::string> startLines = {"Starting Configuration", "Starting DataPath", "Starting BootLog",
                                             "Starting CrashCheck",    "Starting Events",   "Starting Cache",
                                             "Starting Tasks Engine"};
const std::vector<std::string> stopLines = {"Stopping Tasks Engine", "Stopping Cache",   "Stopping Events",
                                            "Stopping CrashCheck",   "Stopping BootLog", "Stopping DataPath",
                                            "Stopping Configuration"};

/// A copy of a host program in a folder of its own: its own single-instance lock, and its default
/// configuration file (platform.ini beside it) with the data path in the folder.
class HostTest : public ::testing::Test {
protected:
    std::string install(const std::string& program)
    {
        const std::filesystem::path target = dir() / std::filesystem::path(program).filename();
        std::filesystem::copy_file(program, target);
        return target.string();
    }
    void writeConfig(const std::string& platformKeys, const std::string& more = {})
    {
        writeFile(dir() / "platform.ini", "[platform]\n" + platformKeys + more);
    }
    std::string dataPath() const { return (dir() / "data").string(); }
    std::string dataPathKey() const { return "dataPath=" + dataPath() + "\n"; }
    std::string bootLog() const { return bootLogIn(dir() / "data"); }
    static std::string bootLogIn(const std::filesystem::path& folder) { return Vorn::Test::readBootLogs(folder); }
    const std::filesystem::path& dir() const { return m_temp->path(); }
    /// Waits until the host booted and listens for console events (before, they end it at once).
    ::testing::AssertionResult waitUntilListening(ChildProcess& child, const std::filesystem::path& bootLogFolder = {})
    {
        if (!child.waitForOutput("booted")) {
            return ::testing::AssertionFailure() << "not booted: " << child.out();
        }
        return VornPlatform::Test::waitUntilListening(child, bootLogFolder);
    }
    /// A new folder for the next case of a table.
    void freshFolder() { m_temp = std::make_unique<Vorn::Test::TempDir>(); }

private:
    std::unique_ptr<Vorn::Test::TempDir> m_temp = std::make_unique<Vorn::Test::TempDir>();
};

TEST_F(HostTest, CommandsAndExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"nosuchcommand"}, 99, "ERROR: Unknown command | command=nosuchcommand\n"},
        {{"nosuchcommand"}, 99, "List of commands:"},
        {{"help"}, 0, "List of commands:"},
        {{"--help"}, 0, "List of commands:"},
        {{"-h"}, 0, "List of commands:"},
        {{"--version"}, 0, "VornPlatform 1.0.0\n"},
        // An option where the command belongs: the message names the command line meant.
        {{"-c", "my.ini"},
         99,
         "ERROR: Unknown command | command=-c\nOptions follow the command, for example: "
         "VornPlatform app -c my.ini\n"},
        // An option no command takes: named as an option, with no command line that would fail too.
        {{"-x"}, 99, "ERROR: Unknown option | option=-x\n\n"},
        {{"createdump"}, 99, "Invalid usage: the process id (-p) is required"},
        {{"createdump"}, 99, "Usage: VornPlatform createDump [options]"},
        {{"createdump", "-p", "x"}, 101, "The process id (-p) is not a number | value=x\n"},
        {{"createdump", "-p", "99999999999"}, 101, "The process id (-p) is out of range | value=99999999999\n"},
        // A number with more after it names another process than the one meant.
        {{"createdump", "-p", "1abc"}, 101, "The process id (-p) is not a number | value=1abc\n"},
        {{"createdump", "-p", "-5"}, 101, "The process id (-p) is not a number | value=-5\n"},
        {{"createdump", "-p", "0"}, 101, "The process id (-p) is out of range | value=0\n"},
        // Outside the service manager.
        {{"service"},
         101,
         "ERROR: The service command runs under systemd, in a unit of Type=notify (NOTIFY_SOCKET is "
         "not set). From a shell, run the host with: VornPlatform app -c <file>\n"},
        {{"help", "app"}, 0, "-c path         Configuration file path."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {VORN_PLATFORM_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = runChild(argv, {"NOTIFY_SOCKET="});
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        if (c.output.empty()) {
            EXPECT_EQ(result.out + result.err, ""); // refused without a word
        } else {
            EXPECT_NE((result.out + result.err).find(c.output), std::string::npos) << result.out << result.err;
        }
    }
    const auto help = runChild({VORN_PLATFORM_EXE, "help"});
    for (const char* line : {"  app                   Run in the application mode",
                             "  service               Run as a systemd service (Type=notify)",
                             "  install               Switches local crash dumps of the program on",
                             "  uninstall             Switches local crash dumps of the program off",
                             "  createdump            Create a dump of running application"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    }
    EXPECT_EQ(help.out.find("Windows"), std::string::npos) << help.out;
}

TEST_F(HostTest, StopsOnConsoleEventsInReverseOrderAndLeavesNoPidFile)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_TEST_HOST);
        writeConfig(dataPathKey());
        ChildProcess child({host}, {"PROBE_SHOW_PID_FILE=1", "PROBE_SHOW_CALLER=1"});
        ASSERT_TRUE(waitUntilListening(child));

        const std::string pidFile = readFile(dataPath() + "/vorn_platform_test_host.pid");
        EXPECT_EQ(pidFile, "{\"pid\":" + std::to_string(child.pid()) + ",\"state\":\"started\"}");
        child.signal(signal);
        const auto result = child.wait(std::chrono::seconds(60));
        const std::string log = bootLog();

        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_TRUE(inOrder(result.out, {"Press CTRL+C to stop.\n\n", "booted", "\nStopping...\n\n", "stopped"}))
            << result.out;
        const std::string pid = std::to_string(child.pid());
        EXPECT_TRUE(inOrder(result.out, {"PID file: {\"pid\":" + pid + ",\"state\":\"starting\"}",
                                         "PID file: {\"pid\":" + pid + ",\"state\":\"stopping\"}"}))
            << result.out;
        // The boot and the stop are the host's own work: what their steps open is the host's.
        EXPECT_TRUE(inOrder(result.out, {"Probe caller at start: host\n", "Probe caller at stop: host\n"}))
            << result.out;
        EXPECT_FALSE(std::filesystem::exists(dataPath() + "/vorn_platform_test_host.pid"));
        std::vector<std::string> order = startLines;
        order.push_back("Starting Probe");
        order.push_back("booted");
        order.push_back("Stopping Probe");
        order.insert(order.end(), stopLines.begin(), stopLines.end());
        order.push_back("stopped");
        EXPECT_TRUE(inOrder(log, order)) << log;
    }
}

TEST_F(HostTest, ConsoleAndFileLinesHaveTheirFormats)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    ChildProcess child({host});
    ASSERT_TRUE(waitUntilListening(child));
    child.signal(SIGINT);
    const auto result = child.wait();
    ASSERT_EQ(result.exitCode, 0) << result.out;

    EXPECT_EQ(result.out.rfind("VornPlatform 1.0.0. Powered by VORN Platform.\n" + std::string(55, '=') +
                                   "\nPress CTRL+C to stop.\n\n",
                               0),
              0u)
        << result.out;
    // time | level | subsystem | context | message | file(line) | data (here none)
    const std::regex consoleLine(
        R"((^|\n)\d\d:\d\d:\d\d \| INFO     \| Platform     \|  \| VornPlatform booted \| time=\d+s \| /vorn-platform/VornPlatform/Platform/Platform\.cpp\(\d+\) \|\n)");
    EXPECT_TRUE(std::regex_search(result.out, consoleLine)) << result.out;
    // Notice records reach the file, never the console.
    EXPECT_EQ(result.out.find("Starting Configuration"), std::string::npos);
    // time TAB level(8) TAB subsystem(4) TAB context TAB message TAB file(line) TAB data CR LF
    const std::regex fileLine(
        R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\tNotice  \t1001\t\tStarting Configuration\t/vorn-platform/VornPlatform/Platform/Platform\.cpp\(\d+\)\t\r\n)");
    EXPECT_TRUE(std::regex_search(bootLog(), fileLine)) << bootLog();
}

TEST_F(HostTest, AStopThatLosesItsLogSaysWhichFileOnceAndExitsNonZero)
{
    const std::string host = install(VORN_PLATFORM_TEST_HOST);
    // Boots on the data path, lets `lose` take the boot log away, stops: the exit code and stderr.
    const auto stopAfter = [&](const std::filesystem::path& data, const std::function<void()>& lose,
                               std::vector<std::string> argv = {}, const std::string& moreKeys = {},
                               const std::string& program = {}) {
        writeConfig("dataPath=" + data.string() + "\n" + moreKeys);
        argv.push_back(program.empty() ? host : program);
        ChildProcess child(argv);
        if (!waitUntilListening(child)) {
            return std::string("not booted\n") + child.out();
        }
        lose();
        child.signal(SIGINT);
        const auto stopped = child.wait(std::chrono::seconds(60));
        return std::to_string(stopped.exitCode) + "\n" + stopped.err;
    };
    const auto expectToldOnce = [](const std::string& result, const std::string& error) {
        EXPECT_EQ(result.substr(0, 2), "2\n") << result;
        const std::regex told(R"(PlatformLog: The log file can not be written; its records are lost \| )"
                              R"(file=\S+/bootlog-[-\d]+\.txt \| error=)" +
                              error + "\n");
        EXPECT_TRUE(std::regex_search(result, told)) << result;
        EXPECT_EQ(result.find("can not be written", result.find("can not be written") + 1), std::string::npos)
            << "told once: " << result;
    };
    // The boot log's path taken by a link (the stop must not write through it) or by a folder.
    const std::filesystem::path elsewhere = dir() / "elsewhere.txt";
    const auto replaceBootLog = [&](const std::filesystem::path& data, bool byLink) {
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            if (entry.path().filename().string().rfind("bootlog-", 0) == 0) {
                std::filesystem::remove(entry.path());
                if (byLink) {
                    std::filesystem::create_symlink(elsewhere, entry.path());
                } else {
                    std::filesystem::create_directory(entry.path());
                }
            }
        }
    };
    {
        SCOPED_TRACE("link");
        const auto data = dir() / "data-link";
        expectToldOnce(stopAfter(data, [&] { replaceBootLog(data, true); }),
                       R"(The file "\S+" can not be opened\. \| error=Too many levels of symbolic links)");
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
    {
        SCOPED_TRACE("folder");
        const auto data = dir() / "data-folder";
        expectToldOnce(stopAfter(data, [&] { replaceBootLog(data, false); }),
                       R"(The file "\S+" can not be opened\. \| error=Is a directory)");
    }
    {
        // A file size limit (ulimit -f, LimitFSIZE=) the boot fits in and the shutdown does not: a
        // write past it fails as a full disk does, instead of the signal ending the host mid-stop.
        SCOPED_TRACE("file size limit");
        const auto measured = dir() / "data-measured";
        stopAfter(measured, [] {});
        std::uintmax_t logSize = 0;
        for (const auto& entry : std::filesystem::directory_iterator(measured)) {
            if (entry.path().filename().string().rfind("bootlog-", 0) == 0) {
                logSize = entry.file_size();
            }
        }
        // The shutdown section is a few kilobytes: 200 bytes short of the whole, the boot still fits.
        ASSERT_GT(logSize, 1000U);
        const auto data = dir() / "data-limited";
        expectToldOnce(stopAfter(data, [] {}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(logSize - 200)}),
                       R"(The write operation on file stream failed\. \| path=\S+ \| error=File too large)");
    }
    {
        // Room comes back during the stop: the last page of the boot log keeps what the boot left
        // of it, and the PID file's page comes free when the stop removes it, before the log's
        // writer gets to records queued earlier. The probe's stop fails with a text of five pages,
        // so its record never fits in what comes back.
        SCOPED_TRACE("full after boot");
        const auto full = Vorn::Test::runOnSmallDisk(1 << 20, [&](const std::filesystem::path& disk) {
            const auto data = disk / "data";
            const auto fillOnceBooted = [&] {
                // the whole boot in the file first, so what is lost is the stop's
                if (!Vorn::Test::waitFor([&] {
                        return Vorn::Test::readBootLogs(data).find("Console stop handler installed") !=
                               std::string::npos;
                    })) {
                    throw std::runtime_error("the boot log never told the end of the boot");
                }
                Vorn::Test::fillDisk(disk / "filler");
            };
            return stopAfter(data, fillOnceBooted, {"/usr/bin/env", "PROBE_FAIL_STOP=" + std::string(20000, 'x')});
        });
        if (!full) {
            GTEST_SKIP() << "no tmpfs can be mounted here";
        }
        expectToldOnce(*full,
                       R"(The write operation on file stream failed\. \| path=\S+ \| error=No space left on device)");
    }
    // Full before the boot: the boot's loss and the stop's are one loss of one file, told once,
    // also by the host whose log step opens the file again for the shutdown.
    const std::string wholeHost = install(VORN_PLATFORM_EXE);
    const auto fullAtBoot = Vorn::Test::runOnSmallDisk(1 << 20, [&](const std::filesystem::path& disk) {
        Vorn::Test::fillDisk(disk / "filler");
        return stopAfter(
            dir() / "data-full-at-boot", [] {}, {}, "bootLogFile=" + disk.string() + "/bootlog-%date%.txt\n",
            wholeHost);
    });
    ASSERT_TRUE(fullAtBoot);
    SCOPED_TRACE("full at boot");
    expectToldOnce(*fullAtBoot,
                   R"(The write operation on file stream failed\. \| path=\S+ \| error=No space left on device)");
}

TEST_F(HostTest, SecondInstanceIsRefused)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    ChildProcess first({host});
    ASSERT_TRUE(waitUntilListening(first));

    const auto second = runChild({host});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.out.find("| ERROR    | Platform     |  | The application is already running | "
                              "/vorn-platform/VornPlatform/Platform/Platform.cpp("),
              std::string::npos)
        << second.out;

    // The first one was not disturbed and still stops cleanly.
    EXPECT_EQ(::kill(first.pid(), 0), 0);
    first.signal(SIGTERM);
    const auto result = first.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/VornPlatform.pid"));
}

TEST_F(HostTest, SecondInstallationOnTheSameDataPathIsRefused)
{
    // Two installations (each its own single-instance lock) pointed at one data path.
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    Vorn::Test::TempDir other;
    const std::filesystem::path otherHost = other.path() / "VornPlatform";
    std::filesystem::copy_file(VORN_PLATFORM_EXE, otherHost);
    writeFile(other.path() / "platform.ini", "[platform]\n" + dataPathKey());

    ChildProcess first({host});
    ASSERT_TRUE(waitUntilListening(first));
    const std::string pidFile = dataPath() + "/VornPlatform.pid";
    const std::string owned = readFile(pidFile);

    // Its own lock folder too, as a run from cron or su gets another runtime folder: the data path
    // alone must keep it out.
    Vorn::Test::TempDir otherLocks;
    const auto second = runChild({otherHost.string()}, {"VORN_LOCK_DIR=" + otherLocks.path().string()});
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_NE(second.out.find("The application is already running | dataPath=" + dataPath()), std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("did not shut down correctly"), std::string::npos) << second.out;
    EXPECT_EQ(readFile(pidFile), owned);
    EXPECT_TRUE(std::filesystem::exists(dataPath() + "/VornPlatform.lock"));
    // The same executable with another lock folder: a service unit's private /tmp holds the
    // per-executable lock of a user without a runtime folder, which a run by hand never meets.
    const auto sameProgram = runChild({host}, {"VORN_LOCK_DIR=" + otherLocks.path().string()});
    EXPECT_EQ(sameProgram.exitCode, 1) << sameProgram.out;
    EXPECT_NE(sameProgram.out.find("The application is already running | dataPath=" + dataPath()), std::string::npos)
        << sameProgram.out;
    EXPECT_EQ(readFile(pidFile), owned);
    // Both were refused before they wrote a record: the boot log holds the first one's boot alone.
    const std::string log = bootLog();
    size_t boots = 0;
    for (size_t at = log.find("VornPlatform booting"); at != std::string::npos;
         at = log.find("VornPlatform booting", at + 1)) {
        ++boots;
    }
    EXPECT_EQ(boots, 1u) << log;
    EXPECT_EQ(log.find("already running"), std::string::npos) << log;

    first.signal(SIGINT);
    const auto result = first.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_FALSE(std::filesystem::exists(pidFile));
}

TEST_F(HostTest, FailingStepStopsTheStartedOnesInReverse)
{
    const std::string host = install(VORN_PLATFORM_TEST_HOST);
    writeConfig(dataPathKey());
    const auto result = runChild({host}, {"PROBE_FAIL_START=probe broke"});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Application failed to start.\\n\\nError: probe broke"), std::string::npos) << result.out;
    const std::string log = bootLog();
    std::vector<std::string> order = startLines;
    order.push_back("Starting Probe");
    order.push_back("Application failed to start.\\n\\nError: probe broke");
    order.insert(order.end(), stopLines.begin(), stopLines.end());
    EXPECT_TRUE(inOrder(log, order)) << log;
    EXPECT_EQ(log.find("Stopping Probe"), std::string::npos);
    EXPECT_EQ(log.find("booted"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/vorn_platform_test_host.pid"));
}

TEST_F(HostTest, StepWhoseStopThrowsDoesNotHangTheStop)
{
    const std::string host = install(VORN_PLATFORM_TEST_HOST);
    writeConfig(dataPathKey());
    ChildProcess child({host}, {"PROBE_FAIL_STOP=stop broke"});
    ASSERT_TRUE(waitUntilListening(child));
    child.signal(SIGINT);
    const auto result = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("Boot step failed to stop | name=Probe | error=stop broke"), std::string::npos)
        << result.out;
    std::vector<std::string> order = {"Stopping Probe", "Boot step failed to stop | name=Probe"};
    order.insert(order.end(), stopLines.begin(), stopLines.end());
    order.push_back("stopped");
    EXPECT_TRUE(inOrder(bootLog(), order)) << bootLog();
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/vorn_platform_test_host.pid"));
}

TEST_F(HostTest, LeftoverPidFileGivesTheCrashWarning)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    std::filesystem::create_directories(dataPath());
    writeFile(dataPath() + "/VornPlatform.pid", "not even JSON");
    ChildProcess child({host});
    ASSERT_TRUE(waitUntilListening(child));
    child.signal(SIGINT);
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("| WARNING  | Platform     |  | The service did not shut down correctly the last time"),
              std::string::npos)
        << result.out;
    EXPECT_NE(bootLog().find("The service did not shut down correctly the last time"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/VornPlatform.pid"));
}

TEST_F(HostTest, BootFailuresBeforeAndInsideTheStepsExitWithOne)
{
    struct Case {
        std::string name;
        std::string config;
        std::string error;
    };
    // The PID file cannot be created (its folder is missing); a configured queue takes the name of
    // a queue of the host or of a server it will open, or has an unusable worker limit.
    const Vorn::Test::HeldTcpPort held;
    const std::string phpWorker =
        (std::filesystem::path(VORN_PLATFORM_EXE).parent_path() / "php" / "worker.php").string();
    const std::vector<Case> cases = {
        {"pid file", "pidFilename=missing/host.pid\n", "Error: The file"},
        {"queue", "\n[taskQueues.queues.platform/services]\nworkers=3\n",
         "Error: Task queue name belongs to the host: a configured queue may not take it | name=platform/services | "
         "section=[taskQueues.queues.platform/services]"},
        {"server's queue", "\n[taskQueues.queues.Web Connections]\nworkers=1\n",
         "Error: Task queue name belongs to the host: a configured queue may not take it | name=Web Connections"},
        // Worker limits a queue could never run with: text that is no number, none at all.
        {"workers text", "\n[taskQueues.queues.reports]\nworkers=many\n",
         "Error: Setting cannot be read as its type: write a whole number in decimal digits | "
         "file=%dir%/platform.ini | line=5 | section=taskQueues.queues.reports | key=workers | type=integer | "
         "value=many"},
        {"workers zero", "\n[taskQueues.queues.reports]\nworkers=0\n",
         "Error: Task queue worker limit is invalid | name=reports | maxWorkers=0 | allowed=1-10000"},
        // The API's workers, 0, negative or blank: the message names the setting, as every one does.
        {"api workers zero", "\n[server]\nmaxConnections=0\n",
         "Error: Task queue worker limit is invalid | name=platform/apiConnections | maxWorkers=0 | "
         "allowed=1-10000 | file=%dir%/platform.ini | line=5 | section=server | key=maxConnections | value=0"},
        {"api workers negative", "\n[server]\nmaxConnections=-1\n",
         "Error: Task queue worker limit is invalid | name=platform/apiConnections | maxWorkers=-1 | "
         "allowed=1-10000 | file=%dir%/platform.ini | line=5 | section=server | key=maxConnections | value=-1"},
        {"api workers blank", "\n[server]\nmaxConnections=\n",
         "Error: Setting cannot be read as its type: a blank value would read as 0; write a whole number in decimal "
         "digits | file=%dir%/platform.ini | line=5 | section=server | key=maxConnections | type=integer | value= |"},
        // A guard's value that is no number of its type, read as 0 or clamped, switched the guard off
        // or moved it: one client then stored 60 MiB against its 32 MiB part.
        {"stored bytes blank", "\n[dataStore]\nmaxStoredBytes=\n",
         "Error: Setting cannot be read as its type: a blank value would read as 0; write a whole number in decimal "
         "digits | file=%dir%/platform.ini | line=5 | section=dataStore | key=maxStoredBytes | type=byteSize | "
         "value= |"},
        {"stored bytes hex", "\n[dataStore]\nmaxStoredBytes=0x100000\n",
         "Error: Setting cannot be read as its type: hex is not read; write the number in decimal digits | "
         "file=%dir%/platform.ini | line=5 | section=dataStore | key=maxStoredBytes | type=byteSize | "
         "value=0x100000 |"},
        {"stored bytes with a unit", "\n[dataStore]\nmaxStoredBytes=128MiB\n",
         "Error: Setting cannot be read as its type: the setting takes no unit; write a whole number in decimal "
         "digits, without a unit | file=%dir%/platform.ini | line=5 | section=dataStore | key=maxStoredBytes | "
         "type=byteSize | value=128MiB |"},
        {"cache size beyond 32 bits", "\n[memCache]\nsize=4294967296\n",
         "Error: Setting cannot be read as its type: the number lies beyond what the setting holds | "
         "file=%dir%/platform.ini | line=5 | section=memCache | key=size | type=integer | value=4294967296 | "
         "largest=2147483647"},
        {"php stop timeout with a unit", "\n[plugins.php]\nstopTimeout=5s\n",
         "Error: Setting cannot be read as its type: the setting takes no unit; write a whole number in decimal "
         "digits, without a unit | file=%dir%/platform.ini | line=5 | section=plugins.php | key=stopTimeout | "
         "type=integer | value=5s |"},
        {"api time-out blank", "\n[server]\ntimeout=\n",
         "Error: Setting out of range: 0 (none) or 1s or more | file=%dir%/platform.ini | line=5 | section=server | "
         "key=timeout | value="},
        // 30 ms: a client that paused between its calls for a moment was cut.
        {"api time-out without a unit", "\n[server]\ntimeout = 30\n",
         "Error: Setting out of range: 0 (none) or 1s or more | file=%dir%/platform.ini | line=5 | section=server | "
         "key=timeout | value=30"},
        // Refused for what it is: the number is in quotes, not "with a unit".
        {"php workers quoted", "\n[plugins.php]\nmaxWorkers=\"20\"\n",
         "Error: Setting cannot be read as its type: the number is written in quotes, which the reader keeps; write "
         "it without them | file=%dir%/platform.ini | line=5 | section=plugins.php | key=maxWorkers | type=integer | "
         "value=\"20\""},
        // Limits that mean nothing below their least value, each named where it is written: PHP
        // workers replaced after 0 requests were started for ever, and the boot never ended.
        {"php requests zero",
         "\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" + phpWorker +
             "\"\nmaxRequests=0\n",
         "Error: Setting out of range: 1 (a new worker for each request) or more | file=%dir%/platform.ini | line=7 | "
         "section=plugins.php | key=maxRequests | value=0"},
        {"php requests negative", "\n[plugins.php]\nmaxRequests=-1\n",
         "Error: Setting out of range: 1 (a new worker for each request) or more | file=%dir%/platform.ini | line=5 | "
         "section=plugins.php | key=maxRequests | value=-1"},
        {"php workers zero", "\n[plugins.php]\nmaxWorkers=0\n",
         "Error: Setting out of range: 1 or more | file=%dir%/platform.ini | line=5 | section=plugins.php | "
         "key=maxWorkers | value=0"},
        {"php workers negative", "\n[plugins.php]\nmaxWorkers=-1\n",
         "Error: Setting out of range: 1 or more | file=%dir%/platform.ini | line=5 | section=plugins.php | "
         "key=maxWorkers | value=-1"},
        {"cache size negative", "\n[memCache]\nsize=-1\n",
         "Error: Setting out of range: 0 (the cache stores nothing) or more KiB | file=%dir%/platform.ini | line=5 | "
         "section=memCache | key=size | value=-1"},
        {"stored bytes negative", "\n[dataStore]\nmaxStoredBytes=-1\n",
         "Error: Setting out of range: 0 (no limit) or 1048576 (1 MiB) or more | file=%dir%/platform.ini | line=5 | "
         "section=dataStore | key=maxStoredBytes | value=-1"},
        // Too little for what the host itself stores at its start.
        {"stored bytes too few", "\n[dataStore]\nmaxStoredBytes=100\n",
         "Error: Setting out of range: 0 (no limit) or 1048576 (1 MiB) or more | file=%dir%/platform.ini | line=5 | "
         "section=dataStore | key=maxStoredBytes | value=100"},
        // Too little for a plug-in's first transaction: the boot names the setting, not the plug-in.
        {"transaction bytes too few", "\n[dataStore]\nmaxOpenTransactionBytes=64\n",
         "Error: Setting out of range: 0 (no limit) or 1048576 (1 MiB) or more | file=%dir%/platform.ini | line=5 | "
         "section=dataStore | key=maxOpenTransactionBytes | value=64"},
        {"history messages negative", "\n[messages]\nhistoryMaxMessages=-1\n",
         "Error: Setting out of range: 0 (no replay history) or more | file=%dir%/platform.ini | line=5 | "
         "section=messages | key=historyMaxMessages | value=-1"},
        {"history bytes negative", "\n[messages]\nhistoryMaxBytes=-1\n",
         "Error: Setting out of range: 0 (no replay history) or more | file=%dir%/platform.ini | line=5 | "
         "section=messages | key=historyMaxBytes | value=-1"},
        {"subscriptions per connection negative", "\n[messages]\nmaxSubscriptionsPerConnection=-1\n",
         "Error: Setting out of range: 0 (no subscription) or more | file=%dir%/platform.ini | line=5 | "
         "section=messages | key=maxSubscriptionsPerConnection | value=-1"},
        {"subscriptions negative", "\n[messages]\nmaxSubscriptions=-1\n",
         "Error: Setting out of range: 0 (no subscription) or more | file=%dir%/platform.ini | line=5 | "
         "section=messages | key=maxSubscriptions | value=-1"},
        {"untaken bytes zero", "\n[messages]\nmaxUntakenBytes=0\n",
         "Error: Setting out of range: 1 byte or more | file=%dir%/platform.ini | line=5 | section=messages | "
         "key=maxUntakenBytes | value=0"},
        {"untaken bytes negative", "\n[messages]\nmaxUntakenBytes=-1\n",
         "Error: Setting out of range: 1 byte or more | file=%dir%/platform.ini | line=5 | section=messages | "
         "key=maxUntakenBytes | value=-1"},
        // Values that switched a guard off: every resource monitor ended at its first sample (at 1 ms
        // as at 0), the services' stop stopped none of them, a negative stop time cut busy PHP calls
        // at the stop. A negative duration is below the least as plainly as 0 is.
        {"monitor idle limit zero", "\n[resourceMonitor]\nmonitorIdleLimit=0\n",
         "Error: Setting out of range: 1min or more | file=%dir%/platform.ini | line=5 | section=resourceMonitor | "
         "key=monitorIdleLimit | value=0"},
        {"monitor idle limit 1 ms", "\n[resourceMonitor]\nmonitorIdleLimit=1ms\n",
         "Error: Setting out of range: 1min or more | file=%dir%/platform.ini | line=5 | section=resourceMonitor | "
         "key=monitorIdleLimit | value=1ms"},
        {"monitor idle limit negative", "\n[resourceMonitor]\nmonitorIdleLimit=-5s\n",
         "Error: Setting out of range: 1min or more | file=%dir%/platform.ini | line=5 | section=resourceMonitor | "
         "key=monitorIdleLimit | value=-5s"},
        {"services stop limit zero", "\n[plugins]\nservicesStopLimit=0\n",
         "Error: Setting out of range: 1s or more | file=%dir%/platform.ini | line=5 | section=plugins | "
         "key=servicesStopLimit | value=0"},
        {"php stop timeout negative", "\n[plugins.php]\nstopTimeout=-1\n",
         "Error: Setting out of range: 0 (calls still running are cut at once) or more | file=%dir%/platform.ini | "
         "line=5 | section=plugins.php | key=stopTimeout | value=-1"},
        {"pid file name blank", "pidFilename=\n",
         "Error: PID file name is empty: leave the key out for the default | file=%dir%/platform.ini | line=3 | "
         "section=platform | key=pidFilename"},
        {"metrics base url empty", "\n[metricsMonitor]\nenable=1\nbaseUrl=\npath=/m\n",
         "Error: Invalid URL syntax | url= | file=%dir%/platform.ini | line=6 | section=metricsMonitor | key=baseUrl"},
        // Read as the port its number gives (another program holds it), as the reader reads
        // "1e99" as 1: the failure to listen names where the port is set.
        {"port another program holds", "\n[server]\nport=" + std::to_string(held.port()) + "e99\n",
         "Error: TCP server cannot listen | port=" + std::to_string(held.port()) +
             " | error=bind: Address already in use | file=%dir%/platform.ini | line=5 | section=server | key=port "
             "| value=" +
             std::to_string(held.port()) + "e99 |"},
        // A variable nobody set would leave a folder named after it wherever the host started.
        {"boot log variable", "bootLogFile=%VORN_TEST_UNSET_BOOT_LOG%/boot.txt\n",
         "Error: Boot log file names a variable that is not defined: define it, or leave the key out for the "
         "default | file=%dir%/platform.ini | line=3 | section=platform | key=bootLogFile | "
         "value=%VORN_TEST_UNSET_BOOT_LOG%/boot.txt | undefinedVariable=VORN_TEST_UNSET_BOOT_LOG"},
        // A mistyped plug-in folder is named with its setting, not as a bare system error.
        // A stop limit written with a variable nobody set: refused at boot, not at the stop.
        {"stop limit variable",
         "\n[plugins]\nstopLimit=%VORN_TEST_UNSET_LIMIT%\n[server]\nstopLimit=%VORN_TEST_UNSET_LIMIT%\n[tasks]\n"
         "stopLimit=%VORN_TEST_UNSET_LIMIT%\n",
         "Error: Invalid duration value | file=%dir%/platform.ini | line=5 | section=plugins | key=stopLimit | "
         "value=%VORN_TEST_UNSET_LIMIT% | undefinedVariable=VORN_TEST_UNSET_LIMIT"},
        {"plugin folder", "\n[plugins.dll]\npath=/nonexistent/plugins\n",
         "Error: Plug-in folder not found | path=/nonexistent/plugins | setting=[plugins.dll] path"},
        // A value longer than the reader takes, in a plug-in's section: the error says where it is.
        {"long value", "\n[samplePlugin]\nnote=" + std::string(1100, 'x') + "\n",
         "Error: Configuration line is too long: a value holds at most 1022 bytes, a section name or key at most "
         "1023 | file=%dir%/platform.ini | line=5 |"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_EXE);
        writeConfig(dataPathKey() + c.config);
        const auto result = runChild({host}, {}, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        std::string error = c.error;
        if (const size_t at = error.find("%dir%"); at != std::string::npos) {
            error.replace(at, 5, dir().string());
        }
        EXPECT_NE(result.out.find("Application failed to start.\\n\\n" + error), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("VornPlatform stopped"), std::string::npos) << result.out;
    }
    EXPECT_FALSE(std::filesystem::exists("%VORN_TEST_UNSET_BOOT_LOG%"));
}

TEST_F(HostTest, ATransactionIdleLimitOfZeroIsNone)
{
    // As a time-out of 0 waits without limit. A blank one, written so or through a variable that
    // is set but empty, would switch the limit off as well: it stops the boot.
    struct Case {
        const char* value;
        std::vector<std::string> env;
        bool boots;
    };
    for (const Case& c : {Case{"0", {}, true}, Case{"", {}, false},
                          Case{"%VORN_TEST_EMPTY_LIMIT%", {"VORN_TEST_EMPTY_LIMIT="}, false}}) {
        SCOPED_TRACE(c.value);
        freshFolder();
        const int port = Vorn::Test::freeTcpPort();
        const std::string host = install(VORN_PLATFORM_EXE);
        writeConfig(dataPathKey(),
                    "[server]\nport=" + std::to_string(port) + "\n[dataStore]\ntransactionIdleLimit=" + c.value + "\n");
        if (!c.boots) {
            const auto result = runChild({host}, c.env, {}, std::chrono::seconds(60));
            EXPECT_EQ(result.exitCode, 1) << result.out;
            EXPECT_NE(
                result.out.find("Setting cannot be read as its type: a blank limit reads as 0, which would switch "
                                "it off; write the duration, or 0 where the setting takes it | file=" +
                                (dir() / "platform.ini").string() +
                                " | line=6 | section=dataStore | key=transactionIdleLimit | type=duration | "
                                "value= |"),
                std::string::npos)
                << result.out;
            continue;
        }
        ChildProcess child({host}, c.env);
        ASSERT_TRUE(waitUntilListening(child));
        Vorn::Test::LineClient client(port);
        ASSERT_TRUE(client.readLine()); // the greeting
        const auto call = [&](const std::string& line) {
            client.send(line + "\n");
            return client.readLine().value_or("(no reply)");
        };
        EXPECT_EQ(call("DataStore begin {}"), R"({"result":0,"data":1})");
        EXPECT_EQ(call(R"(DataStore setKey {"tx":1,"key":"k","value":"v"})"), R"({"result":0})");
        // The limit read as 0 rolled the transaction back within 100 ms.
        EXPECT_FALSE(
            Vorn::Test::waitFor([&] { return child.out().find("idle transaction rolled back") != std::string::npos; },
                                std::chrono::seconds(1)))
            << child.out();
        EXPECT_EQ(call(R"(DataStore commit {"tx":1})"), R"({"result":0})");
        EXPECT_EQ(call(R"(DataStore getKey {"key":"k"})"), R"({"result":0,"data":"v"})");
        child.signal(SIGINT);
        EXPECT_EQ(child.wait().exitCode, 0);
    }
}

TEST_F(HostTest, GuardsWrittenAsTheirTypesBootQuietly)
{
    // Each at its shipped value or beyond: a byte size beyond 32 bits is read whole (it was cut to
    // 2147483647 with a Warning), a sign is a number's, and 0 stays "none" where a setting takes it.
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey(),
                "[server]\nport=" + std::to_string(Vorn::Test::freeTcpPort()) +
                    "\ntimeout=0\nmaxConnections=+50\n[dataStore]\nmaxStoredBytes=4294967296\n"
                    "maxOpenTransactionBytes=0\n[messages]\nhistoryMaxBytes=4294967296\n"
                    "maxUntakenBytes=+67108864\n[plugins.php]\nstopTimeout=+5000\nmaxWorkers=20 ; workers\n"
                    "[tasks]\nstopLimit=10s \n[memCache]\nsize=102400 \n");
    ChildProcess child({host});
    ASSERT_TRUE(waitUntilListening(child));
    child.signal(SIGINT);
    const auto result = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("cannot be read"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("out of range"), std::string::npos) << result.out;
}

/// The addresses (as /proc/net/tcp and tcp6 write them) that listen on `port`.
std::vector<std::string> listeningAddresses(int port)
{
    std::vector<std::string> addresses;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(std::filesystem::exists(table) ? readFile(table) : std::string());
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                addresses.push_back(local.substr(0, colon));
            }
        }
    }
    return addresses;
}

/// 127.0.0.0/8 (its first byte last, as the kernel writes it) or ::1.
bool isLoopback(const std::string& address)
{
    return (address.size() == 8 && address.compare(6, 2, "7F") == 0) || address == "00000000000000000000000001000000";
}

/// Whether something listens on `port`, and only on loopback addresses.
::testing::AssertionResult listensOnLoopbackOnly(int port, bool expected)
{
    const std::vector<std::string> addresses = listeningAddresses(port);
    if (addresses.empty()) {
        return ::testing::AssertionFailure() << "nothing listens on port " << port;
    }
    const bool loopbackOnly = std::all_of(addresses.begin(), addresses.end(), isLoopback);
    if (loopbackOnly != expected) {
        return ::testing::AssertionFailure()
               << "port " << port << " listens on " << ::testing::PrintToString(addresses);
    }
    return ::testing::AssertionSuccess();
}

// The switches that decide who may connect (rpcLocalhostOnly, httpLocalhostOnly) and what is
// verified (verifyPeer): a form that is no boolean stops the boot naming its place, and every
// form the host reads as a boolean boots quietly as that boolean. "1 " and "1 ; loopback only"
// opened the RPC API to every interface, a blank httpLocalhostOnly the debug API, and
// "yes ; check" turned the broker certificate checks off.
TEST_F(HostTest, GuardSwitchesAreReadAsTheBooleanWrittenOrStopTheBoot)
{
    struct Key {
        const char* section;
        const char* key;
    };
    const Key keys[] = {
        {"server", "rpcLocalhostOnly"}, {"server", "httpLocalhostOnly"}, {"messagingClient", "verifyPeer"}};
    const auto configFor = [&](const std::function<std::string(const Key&)>& valueOf, int rpcPort) {
        return "[server]\nport=" + std::to_string(rpcPort) + "\nhttpEnabled=1\nrpcLocalhostOnly=" + valueOf(keys[0]) +
               "\nhttpLocalhostOnly=" + valueOf(keys[1]) + "\n[messagingClient]\nverifyPeer=" + valueOf(keys[2]) + "\n";
    };
    // Each guard in turn written wrongly, the others at their shipped "1".
    const char* refused[] = {"", "on", "\"1\"", "1;x", "2"};
    for (const Key& bad : keys) {
        for (const char* value : refused) {
            SCOPED_TRACE(std::string(bad.key) + "=" + value);
            freshFolder();
            const std::string host = install(VORN_PLATFORM_EXE);
            writeConfig(dataPathKey(),
                        configFor([&](const Key& k) { return &k == &bad ? value : "1"; }, Vorn::Test::freeTcpPort()));
            const int line = &bad == &keys[0] ? 6 : &bad == &keys[1] ? 7 : 9;
            const auto result = runChild({host}, {}, {}, std::chrono::seconds(60));
            EXPECT_EQ(result.exitCode, 1) << result.out;
            EXPECT_NE(result.out.find("Application failed to start.\\n\\nError: Setting cannot be read as its type: "),
                      std::string::npos)
                << result.out;
            EXPECT_NE(result.out.find("| file=" + (dir() / "platform.ini").string() +
                                      " | line=" + std::to_string(line) + " | section=" + bad.section +
                                      " | key=" + bad.key + " | type=boolean"),
                      std::string::npos)
                << result.out;
        }
    }
    // Every form read as a boolean, the issue's among them, all three keys written so at once.
    struct Form {
        const char* value;
        bool on;
    };
    for (const Form& form : {Form{"1", true}, Form{"0", false}, Form{"true", true}, Form{"false", false},
                             Form{"yes", true}, Form{"no", false}, Form{"TRUE", true}, Form{"!0", true},
                             Form{"1 ", true}, Form{"1 ; loopback only", true}, Form{"yes ; check", true}}) {
        SCOPED_TRACE(std::string("\"") + form.value + "\"");
        freshFolder();
        const std::string host = install(VORN_PLATFORM_EXE);
        const int rpcPort = Vorn::Test::freeTcpPort();
        writeConfig(dataPathKey(), configFor([&](const Key&) { return form.value; }, rpcPort));
        ChildProcess child({host});
        ASSERT_TRUE(waitUntilListening(child));
        std::smatch match;
        const std::string out = child.out();
        ASSERT_TRUE(std::regex_search(out, match, std::regex("API HTTP Server started \\| port=(\\d+)"))) << out;
        EXPECT_TRUE(listensOnLoopbackOnly(rpcPort, form.on));
        EXPECT_TRUE(listensOnLoopbackOnly(std::stoi(match[1]), form.on));
        EXPECT_EQ(out.find("broker certificates are not verified") == std::string::npos, form.on) << out;
        EXPECT_EQ(out.find("cannot be read"), std::string::npos) << out;
        child.signal(SIGINT);
        EXPECT_EQ(child.wait().exitCode, 0);
    }
}

TEST_F(HostTest, AMetricsPeriodOfZeroOrBlankSwitchesTheSenderOff)
{
    // A sender repeating without a pause failed (or sent) as fast as it could, for ever.
    for (const char* value : {"0", ""}) {
        SCOPED_TRACE(value);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_EXE);
        // Nobody listens there: each send fails, with an Error.
        writeConfig(dataPathKey(), "[metricsMonitor]\nenable=1\nbaseUrl=http://127.0.0.1:" +
                                       std::to_string(Vorn::Test::freeTcpPort()) + "\npath=/m\nperiod=" + value + "\n");
        ChildProcess child({host});
        ASSERT_TRUE(waitUntilListening(child));
        EXPECT_NE(child.out().find(
                      "| WARNING  | Platform     |  | Metrics sender is off: its period is 0 | file=" + dir().string() +
                      "/platform.ini | line=7 | section=metricsMonitor | key=period | "
                      "value=" +
                      value + " |"),
                  std::string::npos)
            << child.out();
        EXPECT_FALSE(Vorn::Test::waitFor([&] { return child.out().find("Metrics Sender") != std::string::npos; },
                                         std::chrono::seconds(1)))
            << child.out();
        child.signal(SIGINT);
        EXPECT_EQ(child.wait().exitCode, 0);
    }
}

TEST_F(HostTest, AConsoleLineReadsBackAsExactlyOneRecordWithItsOwnFields)
{
    // A caller of the log service writes a backslash and n, and the bars that part the fields, as
    // if its record had a line break and fields of its own; a genuine record has them.
    const int port = Vorn::Test::freeTcpPort();
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey(), "[server]\nport=" + std::to_string(port) + "\n");
    ChildProcess child({host});
    ASSERT_TRUE(waitUntilListening(child));
    Vorn::Test::LineClient client(port);
    ASSERT_TRUE(client.readLine()); // the greeting
    const auto log = [&](int level, const std::string& message, const std::string& filename, const std::string& data) {
        client.send("PlatformLog log {\"level\":" + std::to_string(level) + ",\"message\":\"" + message +
                    "\",\"data\":\"" + data + "\",\"dataType\":0,\"context\":\"\",\"subsystem\":0,\"filename\":\"" +
                    filename + "\",\"line\":7}\n");
        return client.readLine().value_or("(no reply)");
    };
    EXPECT_EQ(log(0, R"(real\\nline | ERROR | forged)", "", ""), R"({"result":0})");
    EXPECT_EQ(log(2, R"(real\nline)", "forged.cpp", "ERROR | forged"), R"({"result":0})");
    // A line break and a backslash and n in the file name: each shown once escaped, as in the message.
    EXPECT_EQ(log(0, "real file name", R"(a\nb\\nc.cpp)", ""), R"({"result":0})");
    ASSERT_TRUE(child.waitForOutput("real file name")) << child.out();
    child.signal(SIGINT);
    const auto result = child.wait();
    ASSERT_EQ(result.exitCode, 0) << result.out;

    std::vector<VornPlatform::Test::ConsoleRecord> records;
    for (const std::string& line : Vorn::explode(result.out, "\n")) {
        if (line.find("real") != std::string::npos) {
            std::cout << line << "\n";
            const auto record = VornPlatform::Test::readConsoleLine(line);
            ASSERT_TRUE(record) << line;
            records.push_back(*record);
        }
    }
    ASSERT_EQ(records.size(), 3u) << result.out;
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].message, R"(real\nline | ERROR | forged)");
    EXPECT_EQ(records[0].source, "(7)");
    EXPECT_EQ(records[0].data, "");
    EXPECT_EQ(records[1].level, "ERROR");
    EXPECT_EQ(records[1].message, "real\nline");
    EXPECT_EQ(records[1].source, "forged.cpp(7)");
    EXPECT_EQ(records[1].data, "ERROR | forged");
    EXPECT_EQ(records[2].message, "real file name");
    EXPECT_EQ(records[2].source, "a\nb\\nc.cpp(7)");
}

TEST_F(HostTest, WhatKeepsTheBootFromStartingIsNamedWithItsPath)
{
    struct Case {
        std::string name;
        std::vector<std::string> args; // after the program
        std::vector<std::string> env;
        std::string error; // "%dir%" stands for the test's folder
    };
    const std::string dirText = dir().string();
    std::filesystem::create_directories(dir() / "conf.d");
    // A link planted where the data path's lock file belongs is not followed.
    std::filesystem::create_directories(dir() / "data");
    std::filesystem::create_symlink(dir() / "elsewhere", dir() / "data" / "VornPlatform.lock");
    // A lock folder another user made (as in /tmp/vorn-<uid>), or one others may write into.
    const std::filesystem::path foreignLocks = dir() / "locks";
    std::filesystem::create_directories(foreignLocks);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreignLocks.c_str(), 65534, 65534), 0);
        ::chmod(foreignLocks.c_str(), 0700);
    } else {
        ::chmod(foreignLocks.c_str(), 0777);
    }
    std::filesystem::create_symlink(dir() / "loop.ini", dir() / "loop.ini");
    writeFile(dir() / "empty-boot-log.ini", "[platform]\n" + dataPathKey() + "bootLogFile=\n");
    const std::vector<Case> cases = {
        {"config link loop",
         {"app", "-c", dirText + "/loop.ini"},
         {},
         "Application failed to start.\\n\\nError: Configuration file cannot be looked at | option=-c | "
         "path=%dir%/loop.ini | error=Too many levels of symbolic links"},
        {"empty boot log file",
         {"app", "-c", dirText + "/empty-boot-log.ini"},
         {},
         "Application failed to start.\\n\\nError: Boot log file is empty: set [platform] bootLogFile to a file, or "
         "leave the key out for the default | file=%dir%/empty-boot-log.ini | line=3 | section=platform | "
         "key=bootLogFile | value="},
        {"config folder",
         {"app", "-c", dirText + "/conf.d"},
         {},
         "Application failed to start.\\n\\nError: Configuration file is not a regular file: name the configuration "
         "file itself | path=%dir%/conf.d |"},
        {"config device",
         {"app", "-c", "/dev/null"},
         {},
         "Application failed to start.\\n\\nError: Configuration file is not a regular file: name the configuration "
         "file itself | path=/dev/null |"},
        {"lock link",
         {},
         {},
         "Error: Data path lock cannot be taken | path=%dir%/data/VornPlatform.lock | error=Cannot open the lock "
         "file"},
        {"foreign lock folder",
         {},
         {"VORN_LOCK_DIR=" + foreignLocks.string()},
         "The single-instance lock cannot be taken; the platform does not start | error=Private folder is not "
         "safe: it must be a folder (not a link) of this user's own, with no access for group or others | "
         "path=%dir%/locks |"},
    };
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {host};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = runChild(argv, c.env, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        std::string error = c.error;
        if (const size_t at = error.find("%dir%"); at != std::string::npos) {
            error.replace(at, 5, dirText);
        }
        EXPECT_NE(result.out.find(error), std::string::npos) << result.out << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "elsewhere"));
}

TEST_F(HostTest, ConfigurationMistakesAreWarnedOnTheConsoleAndInTheBootLog)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    // The PID file's missing folder ends the boot once the boot log is open.
    writeConfig(dataPathKey() + "pidFilename=missing/host.pid\n",
                "[server]\nhtttpEnabled=1\nport=abc\n[samplePlugin]\nownKey=1\n");
    const auto result = runChild({host}, {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::string file = "file=" + (dir() / "platform.ini").string();
    for (const std::string& warning : {"WARNING  | Platform     |  | Configuration key is not read by the platform | " +
                                           file + " | line=5 | section=server | key=htttpEnabled",
                                       "Configuration value cannot be read as its type | " + file +
                                           " | line=6 | section=server | key=port | type=integer | value=abc"}) {
        EXPECT_NE(result.out.find(warning), std::string::npos) << warning << "\n" << result.out;
    }
    EXPECT_NE(bootLog().find("key=htttpEnabled"), std::string::npos) << bootLog();
    EXPECT_EQ(result.out.find("ownKey"), std::string::npos) << result.out;
}

TEST_F(HostTest, MissingConfigurationFileIsWarnedOnlyWhenGiven)
{
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_EXE);
        const std::string missing = (dir() / "platfrom.ini").string();
        std::vector<std::string> argv = {host};
        if (given) {
            argv.insert(argv.end(), {"app", "-c", missing});
        }
        ChildProcess child(argv);
        // The boot goes on with the defaults, as without any file.
        ASSERT_TRUE(waitUntilListening(child));
        child.signal(SIGINT);
        const auto result = child.wait(std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        const std::string warning = "Configuration file not found; the platform starts with its defaults | path=";
        EXPECT_EQ(result.out.find(warning + missing) != std::string::npos, given) << result.out;
        EXPECT_EQ(result.out.find(warning) != std::string::npos, given) << result.out;
    }
}

TEST_F(HostTest, DataPathFromTheEnvironmentOrBesideTheExecutable)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig("dataPath=%VORN_DATA_PATH%\nbootLogFile=%dataPath%/logs/boot/bootlog-%date%.txt\n");
    struct Case {
        std::vector<std::string> env;
        std::filesystem::path dataPath;
    };
    const std::vector<Case> cases = {
        {{"VORN_DATA_PATH=" + (dir() / "elsewhere").string()}, dir() / "elsewhere"},
        {{}, dir()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataPath.string());
        std::vector<std::string> env = c.env;
        if (env.empty()) {
            ::unsetenv("VORN_DATA_PATH");
        }
        ChildProcess child({host}, env);
        ASSERT_TRUE(waitUntilListening(child, c.dataPath / "logs" / "boot"));
        EXPECT_TRUE(std::filesystem::exists(c.dataPath / "VornPlatform.pid"));
        child.signal(SIGINT);
        EXPECT_EQ(child.wait().exitCode, 0);
        // The boot log's folder was created.
        EXPECT_NE(bootLogIn(c.dataPath / "logs" / "boot").find("VornPlatform stopped"), std::string::npos);
    }
}

/// The service manager's reports up to and including the stopped one.
std::vector<std::string> reportsUntilStopped(NotifySocket& notify)
{
    std::vector<std::string> reports;
    for (std::string report = notify.next(std::chrono::seconds(60)); !report.empty();
         report = notify.next(std::chrono::seconds(60))) {
        reports.push_back(report);
        if (report.rfind("STATUS=Stopped", 0) == 0) {
            break;
        }
    }
    return reports;
}

TEST_F(HostTest, ServiceReportsToTheServiceManagerAndStopsOnSigterm)
{
    // The stop control after the boot, and while a boot step still runs: either way the steps
    // started stop in reverse, and the pending stop is reported at every poll.
    for (const bool whileBooting : {false, true}) {
        SCOPED_TRACE(whileBooting ? "while booting" : "after boot");
        freshFolder();
        const std::string host = install(VORN_PLATFORM_TEST_HOST);
        writeConfig(dataPathKey());
        NotifySocket notify(dir() / "notify");
        const std::filesystem::path release = dir() / "release";
        ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path(), "PROBE_STOP_DELAY_MS=1000",
                                               "PROBE_START_WAIT=" + release.string()});
        // Not ready while a boot step still runs: units ordered after the host would start too early.
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return bootLog().find("Starting Probe") != std::string::npos; },
                                        std::chrono::seconds(30), std::chrono::milliseconds(20)))
            << bootLog();
        EXPECT_EQ(notify.next(std::chrono::milliseconds(0)), "");
        if (whileBooting) {
            child.signal(SIGTERM);
            EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000");
            writeFile(release, "");
        } else {
            writeFile(release, "");
            EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
            ASSERT_TRUE(Vorn::Test::waitFor([&] { return bootLog().find("booted") != std::string::npos; },
                                            std::chrono::seconds(30), std::chrono::milliseconds(50)))
                << bootLog();
            child.signal(SIGTERM);
        }
        const std::vector<std::string> reports = reportsUntilStopped(notify);
        const auto result = child.wait(std::chrono::seconds(60));

        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "STATUS=Stopped\nEXIT_STATUS=0");
        // The one-second stop of the last step spans several polls.
        const auto stopping =
            std::count(reports.begin(), reports.end(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000");
        EXPECT_GE(stopping, whileBooting ? 1 : 2) << ::testing::PrintToString(reports);
        EXPECT_GE(reports.size(), 3u) << ::testing::PrintToString(reports);
        // Ready once at most: a host stopped while it boots is never reported ready.
        EXPECT_EQ(std::count(reports.begin(), reports.end(), "READY=1\nSTATUS=Running"), 0)
            << ::testing::PrintToString(reports);
        // The platform log keeps off the console in service mode.
        EXPECT_EQ(result.out.find("booted"), std::string::npos) << result.out;
        std::vector<std::string> order = startLines;
        // A stop while a step runs ends the boot once the step returns: the host is never booted.
        order.insert(order.end(),
                     {"Starting Probe", whileBooting ? "Boot stopped by a stop request" : "booted", "Stopping Probe"});
        order.insert(order.end(), stopLines.begin(), stopLines.end());
        order.push_back("stopped");
        EXPECT_TRUE(inOrder(bootLog(), order)) << bootLog();
        EXPECT_FALSE(std::filesystem::exists(dataPath() + "/vorn_platform_test_host.pid"));
    }
}

TEST_F(HostTest, ServiceStopsOnCtrlCAndHangUpAsOnSigterm)
{
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_TEST_HOST);
        writeConfig(dataPathKey());
        NotifySocket notify(dir() / "notify");
        ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path()});
        EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return bootLog().find("booted") != std::string::npos; },
                                        std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << bootLog();
        child.signal(signal);
        const std::vector<std::string> reports = reportsUntilStopped(notify);
        const auto result = child.wait(std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), "STATUS=Stopped\nEXIT_STATUS=0");
        EXPECT_TRUE(inOrder(bootLog(), {"booted", "stopped"})) << bootLog();
        EXPECT_FALSE(std::filesystem::exists(dataPath() + "/vorn_platform_test_host.pid"));
    }
}

TEST_F(HostTest, ServiceStopsAskingForMoreTimeOnceTheStopLimitsAreSpent)
{
    // Every limit at zero but the services' (their stops are not made at a limit of 0) leaves a
    // budget of 25 s (the services' stops, the plug-ins' quit events and room for the quick steps);
    // a step that takes 32 s outlasts it, in its stop or already where the stop begins (a log
    // writer that hangs, say), before any stop limit was read.
    for (const char* delay : {"PROBE_STOP_DELAY_MS", "PROBE_BEGIN_STOP_DELAY_MS"}) {
        SCOPED_TRACE(delay);
        freshFolder();
        const std::string host = install(VORN_PLATFORM_TEST_HOST);
        writeConfig(dataPathKey(), "[server]\nstopLimit=0\n[tasks]\nstopLimit=0\nengineStopLimit=0\n[plugins]\n"
                                   "stopLimit=0\n[plugins.php]\nstopTimeout=0\n[threads]\nstopLimit=0\n");
        NotifySocket notify(dir() / "notify");
        ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path(), std::string(delay) + "=32000"});
        EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return bootLog().find("booted") != std::string::npos; },
                                        std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << bootLog();
        child.signal(SIGTERM);
        std::chrono::steady_clock::time_point lastExtension;
        std::string report;
        for (report = notify.next(std::chrono::seconds(60)); !report.empty() && report.rfind("STATUS=Stopped", 0) != 0;
             report = notify.next(std::chrono::seconds(60))) {
            if (report.find("EXTEND_TIMEOUT_USEC") != std::string::npos) {
                lastExtension = std::chrono::steady_clock::now();
            }
        }
        const auto quietBeforeStopped = std::chrono::steady_clock::now() - lastExtension;
        EXPECT_EQ(report, "STATUS=Stopped\nEXIT_STATUS=0");
        EXPECT_EQ(child.wait(std::chrono::seconds(60)).exitCode, 0);
        // Asked at every poll up to the budget, then no more: the last 7 s pass without a request.
        EXPECT_GT(quietBeforeStopped, std::chrono::seconds(3)) << bootLog();
        // The stop time counts from the signal.
        const std::string log = bootLog();
        const size_t at = log.find("stoppingTime=");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GE(std::atoi(log.c_str() + at + std::string("stoppingTime=").size()), 30) << log;
    }
}

TEST_F(HostTest, ServiceWhosePlatformFailsToStartExitsWithOne)
{
    const std::string host = install(VORN_PLATFORM_TEST_HOST);
    writeConfig(dataPathKey());
    NotifySocket notify(dir() / "notify");
    ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path(), "PROBE_FAIL_START=probe broke"});
    // Never reported ready: the stopped report with the failure is the only one.
    EXPECT_EQ(reportsUntilStopped(notify), std::vector<std::string>{"STATUS=Stopped\nEXIT_STATUS=1"});
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(inOrder(bootLog(), {"Application failed to start.\\n\\nError: probe broke", "Stopping Configuration"}))
        << bootLog();
    // Standard output is the journal: however early the boot fails, it tells why, on one line.
    EXPECT_TRUE(std::regex_search(result.out,
                                  std::regex(R"((^|\n)\d\d:\d\d:\d\d \| ERROR    \| Platform     \|  \| )"
                                             R"(Application failed to start\.[^\n]*Error: probe broke \| [^\n]*\n)")))
        << result.out;
}

TEST_F(HostTest, ServiceWhoseBootFailsAfterTheLogHandOverTellsTheJournalWhy)
{
    // Every step started, the log handed over, then the PID file cannot take "started": the disk
    // under the data path filled up while the last step ran.
    const std::string host = install(VORN_PLATFORM_TEST_HOST);
    const auto go = dir() / "go";
    const auto result = Vorn::Test::runOnSmallDisk(1 << 20, [&](const std::filesystem::path& disk) {
        writeConfig("dataPath=" + (disk / "data").string() + "\nbootLogFile=" + (dir() / "bootlog.txt").string() +
                    "\n");
        NotifySocket notify(dir() / "notify");
        ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path(), "PROBE_LOG_HANDOVER=1",
                                               "PROBE_SHOW_PID_FILE=1", "PROBE_START_WAIT=" + go.string()});
        if (!child.waitForOutput("PID file: ")) {
            return "the last step never started\n" + child.out();
        }
        Vorn::Test::fillDisk(disk / "filler");
        writeFile(go, "");
        const auto stopped = child.wait(std::chrono::seconds(60));
        return std::to_string(stopped.exitCode) + "\n" + stopped.out;
    });
    if (!result) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    EXPECT_EQ(result->substr(0, 2), "1\n") << *result;
    // Standard output is the journal: one plain line says why, as for a step that fails.
    const std::regex line(R"((^|\n)\d\d:\d\d:\d\d \| ERROR    \| Platform     \|  \| Application failed to start\.)"
                          R"([^\n]*Error: [^\n]*No space left on device[^\n]*\n)");
    EXPECT_TRUE(std::regex_search(*result, line)) << *result;
    const size_t first = result->find("Application failed to start");
    EXPECT_EQ(result->find("Application failed to start", first + 1), std::string::npos) << "once: " << *result;
}

TEST_F(HostTest, ServiceFailingInItsFirstStepTellsTheJournalWhy)
{
    // A task queue's settings the reader would lose stop the boot in the configuration step.
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey(), "[taskQueues.queues.rep.orts]\nworkers=3\n");
    NotifySocket notify(dir() / "notify");
    ChildProcess child({host, "service"}, {"NOTIFY_SOCKET=" + notify.path()});
    EXPECT_EQ(reportsUntilStopped(notify), std::vector<std::string>{"STATUS=Stopped\nEXIT_STATUS=1"});
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 1);
    const std::regex line(R"((^|\n)\d\d:\d\d:\d\d \| ERROR    \| Platform     \|  \| Application failed to start\.)"
                          R"([^\n]*Error: Configuration setting is lost: a dot in a queue's name begins a section of )"
                          R"(its own; the queue's settings are not read \| file=[^\n]*platform\.ini \| line=4 \| )"
                          R"(section=taskQueues\.queues\.rep\.orts \| key=workers \| readAsQueue=rep \| [^\n]*\n)");
    EXPECT_TRUE(std::regex_search(result.out, line)) << result.out;
}

TEST_F(HostTest, ServiceTellsOfAConfigurationFileNamedWithMinusCAsTheConsoleDoes)
{
    // A path given with -c that names no file boots on the defaults with a warning; one that
    // cannot be looked at stops the boot naming the option.
    const std::string host = install(VORN_PLATFORM_EXE);
    const std::string missing = (dir() / "platfrom.ini").string();
    {
        NotifySocket notify(dir() / "notify");
        ChildProcess child({host, "service", "-c", missing}, {"NOTIFY_SOCKET=" + notify.path()});
        ASSERT_EQ(notify.next(std::chrono::seconds(60)), "READY=1\nSTATUS=Running");
        child.signal(SIGTERM);
        const auto result = child.wait(std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        const std::string warning =
            "Configuration file not found; the platform starts with its defaults | path=" + missing;
        EXPECT_NE(result.out.find(warning), std::string::npos) << result.out;
    }
    std::filesystem::create_symlink(dir() / "loop.ini", dir() / "loop.ini");
    NotifySocket notify(dir() / "notify-loop");
    ChildProcess child({host, "service", "-c", (dir() / "loop.ini").string()}, {"NOTIFY_SOCKET=" + notify.path()});
    EXPECT_EQ(reportsUntilStopped(notify), std::vector<std::string>{"STATUS=Stopped\nEXIT_STATUS=1"});
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("Error: Configuration file cannot be looked at | option=-c | path=" + dir().string() +
                              "/loop.ini | error=Too many levels of symbolic links"),
              std::string::npos)
        << result.out;
}

TEST_F(HostTest, ServiceThatCannotReportReadinessSaysWhyItStops)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    writeConfig(dataPathKey());
    const std::string missing = (dir() / "no-such-socket").string();
    const auto result = runChild({host, "service"}, {"NOTIFY_SOCKET=" + missing}, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::string why = "Readiness could not be reported to the service manager; the platform stops | "
                            "notifySocket=" +
                            missing + " | error=No such file or directory";
    EXPECT_NE(result.out.find(why), std::string::npos) << result.out;
    EXPECT_TRUE(inOrder(bootLog(), {"Start of the shutdown log", why, "VornPlatform stopped"})) << bootLog();
}

TEST_F(HostTest, InstallAndUninstallSwitchTheLocalDumps)
{
    const std::string host = install(VORN_PLATFORM_EXE);
    const std::string registry = "VORN_REGISTRY_ROOT=" + (dir() / "registry").string();
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\VornPlatform";
    ::setenv("VORN_REGISTRY_ROOT", (dir() / "registry").c_str(), 1);
    const auto keyExists = [&] {
        Vorn::Data::RegKey regKey;
        return regKey.tryOpen(Vorn::Data::Hive::LocalMachine, key, true);
    };

    const auto installed = runChild({host, "install"}, {registry});
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_EQ(installed.out, "Installation successful\n");
    {
        Vorn::Data::RegKey regKey;
        ASSERT_TRUE(regKey.tryOpen(Vorn::Data::Hive::LocalMachine, key, true));
        EXPECT_EQ(regKey.valueString("DumpFolder", ""), dir().string() + "/");
        EXPECT_EQ(regKey.valueInt("DumpCount", 0), 10);
        EXPECT_EQ(regKey.valueInt("DumpType", 0), 1);
    }
    // Switching off twice: the second finds nothing to delete, which is no error.
    for (int round = 0; round < 2; ++round) {
        const auto uninstalled = runChild({host, "uninstall"}, {registry});
        EXPECT_EQ(uninstalled.exitCode, 0) << uninstalled.err;
        EXPECT_EQ(uninstalled.out, "Uninstallation successful\n");
        EXPECT_FALSE(keyExists());
    }
    ::unsetenv("VORN_REGISTRY_ROOT");

    // A registry that cannot be written: the command fails and claims no success.
    for (const char* command : {"install", "uninstall"}) {
        const auto failed = runChild({host, command}, {"VORN_REGISTRY_ROOT=/dev/null/registry"});
        EXPECT_EQ(failed.exitCode, 101) << command;
        EXPECT_EQ(failed.out.find("successful"), std::string::npos) << failed.out;
        EXPECT_NE((failed.out + failed.err).find("Win32Exception"), std::string::npos) << failed.out << failed.err;
    }
}

} // namespace
