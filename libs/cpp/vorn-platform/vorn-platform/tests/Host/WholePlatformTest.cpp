// The host as a user meets it: every boot step in its order and the stops in reverse, a failing
// step at any position, the built-in services in their order, the sample configuration with the
// sample C++ and PHP plug-ins (the README's console text and examples), and a clean stop on
// Ctrl+C and SIGTERM with everything running.
#include "support/HostFolder.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <VornPlatform/Platform/BootPidFile.h>

#include <gtest/gtest.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Strings.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;
using Vorn::Test::readFile;
using Vorn::Test::runChild;
using Vorn::Test::writeFile;
using VornPlatform::Test::inOrder;

/// The host's boot steps in start order.
const std::vector<std::string> kBootOrder = {
    "Configuration", "DataPath", "Exceptions Logger", "CrashReporter", "BootLog", "CrashCheck",       "Events", "Cache",
    "Tasks Engine",  "Messages", "DataStore",         "PHP Daemon",    "Plugins", "ServiceDiscovery", "Tasks",  "API",
    "PlatformLog",   "Services", "Metrics Monitor"};

/// Steps of the order that this build does not have yet, each with the interim steps that stand
/// in its place. Empty once every step is in.
const std::map<std::string, std::vector<std::string>> kInterimSteps = {};

/// The built-in plug-in's services in the order it lists them.
const std::vector<std::string> kBuiltInServices = {
    "Messages",  "TaskQueue", "PlatformEvents",    "PlatformLog", "Platform",        "MemCache",
    "PhpDaemon", "DataStore", "HttpServerManager", "Plugins",     "ResourceMonitor", "MessagingClient"};

/// Built-in services this build does not have yet. Empty once every service is in.
const std::set<std::string> kServicesNotYetBuilt = {};

std::vector<std::string> expectedSteps()
{
    std::vector<std::string> steps;
    for (const std::string& step : kBootOrder) {
        const auto interim = kInterimSteps.find(step);
        if (interim == kInterimSteps.end()) {
            steps.push_back(step);
        } else {
            steps.insert(steps.end(), interim->second.begin(), interim->second.end());
        }
    }
    return steps;
}

/// The names of the steps the boot log records starting ("Starting") or stopping ("Stopping").
std::vector<std::string> stepsLogged(const std::string& log, const std::string& verb)
{
    // Only the platform's own records of its steps: other components start and stop things too.
    const std::regex line("\t" + verb + " ([^\t]+)\t[^\t]*/VornPlatform/Platform/Platform\\.cpp\\(");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

/// The same from the records a "LogWriter" service received (JSON batches, one a line).
std::vector<std::string> stepsWritten(const std::string& batches, const std::string& verb)
{
    const std::regex record("\"filename\":\"[^\"]*/VornPlatform/Platform/Platform\\.cpp\",\"level\":\\d+,\"line\":\\d+,"
                            "\"message\":\"" +
                            verb + " ([^\"]+)\"");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(batches.begin(), batches.end(), record); it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

std::vector<std::string> reversed(std::vector<std::string> names)
{
    std::reverse(names.begin(), names.end());
    return names;
}

fs::path binFolder()
{
    return fs::path(VORN_PLATFORM_EXE).parent_path();
}

fs::path sourceRoot()
{
    return fs::weakly_canonical(fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../..");
}

/// Replaces the first line of the text after `after` that starts with `key=` by `key=value`.
std::string setKey(std::string text, const std::string& after, const std::string& key, const std::string& value)
{
    const size_t section = text.find(after);
    const size_t at = text.find("\n" + key + "=", section);
    if (section == std::string::npos || at == std::string::npos) {
        ADD_FAILURE() << "no " << key << " after " << after;
        return text;
    }
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, key + "=" + value);
}

/// The host installed as the build installs it beside itself (the sample plug-in with its
/// signature, the trust folder, the PHP worker and the sample PHP plug-in), in a folder of its own
/// (its own single-instance lock), run on the sample configuration with its own ports.
class WholePlatform {
public:
    explicit WholePlatform(const std::string& program = VORN_PLATFORM_EXE)
    {
        const fs::path bin = binFolder();
        m_host = dir() / fs::path(program).filename();
        fs::copy_file(program, m_host);
        for (const char* file : {"libvorn_plugin_sample.so", "libvorn_plugin_sample.so.sig"}) {
            fs::copy_file(bin / file, dir() / file);
        }
        for (const char* folder : {"trust", "php", "php-plugins"}) {
            fs::copy(bin / folder, dir() / folder, fs::copy_options::recursive);
        }
        std::string config = readFile(sourceRoot() / "config/platform.ini");
        config = setKey(config, "[messages]", "port", std::to_string(brokerPort));
        config = setKey(config, "[server]", "port", std::to_string(rpcPort));
        config = setKey(config, "[sample]", "httpPort", std::to_string(sampleHttpPort));
        writeFile(dir() / "platform.ini", config);
    }

    /// Sets `key` of the configuration section `section` ("[name]") to `value`.
    void setConfig(const std::string& section, const std::string& key, const std::string& value) const
    {
        writeFile(dir() / "platform.ini", setKey(readFile(dir() / "platform.ini"), section, key, value));
    }

    /// Adds the test plug-in whose "LogWriter" service appends the platform log it gets to
    /// writtenLog(): the records after the boot log's hand-over.
    void addLogWriter()
    {
        const fs::path fixtures = binFolder().parent_path() / "plugin-fixtures";
        for (const char* file : {"plugin_state.so", "plugin_state.so.sig"}) {
            fs::copy_file(fixtures / file, dir() / file);
        }
        fs::create_directories(dir() / "markers");
    }
    std::string writtenLog() const { return readFile(dir() / "markers" / "plugin_state.log"); }

    std::vector<std::string> argv() const { return {m_host.string(), "app", "-c", (dir() / "platform.ini").string()}; }
    std::vector<std::string> env() const
    {
        return {"VORN_DATA_PATH=" + dataPath().string(), "VORN_PLUGIN_MARKER_DIR=" + (dir() / "markers").string(),
                "PROBE_LOG_HANDOVER=1"};
    }
    fs::path dataPath() const { return dir() / "data"; }
    std::string bootLog() const { return Vorn::Test::readBootLogs(dataPath()); }
    const fs::path& dir() const { return m_temp.path(); }

    /// Waits until the host booted and listens for console events. Once the log writer took the
    /// records over, the console may throttle them (the boot's own records can pass its rate), so
    /// the written log is read as well.
    ::testing::AssertionResult waitUntilListening(ChildProcess& child) const
    {
        const auto logs = [&] { return child.out() + bootLog() + writtenLog(); };
        if (!Vorn::Test::waitFor([&] { return logs().find("booted | time=") != std::string::npos; },
                                 std::chrono::seconds(60), std::chrono::milliseconds(20))) {
            return ::testing::AssertionFailure() << "not booted: " << logs();
        }
        if (Vorn::Test::waitFor([&] { return logs().find("Console stop handler installed") != std::string::npos; },
                                std::chrono::seconds(60), std::chrono::milliseconds(20))) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "not listening for stop events: " << logs();
    }
    /// The port the debug HTTP server took (8070 or the next free one).
    int httpPort() const
    {
        std::smatch match;
        const std::string log = bootLog();
        if (!std::regex_search(log, match, std::regex(R"(API HTTP Server started \| port=(\d+))"))) {
            return 0;
        }
        return std::stoi(match[1]);
    }

    const int rpcPort = Vorn::Test::freeTcpPort();
    const int brokerPort = Vorn::Test::freeTcpPort();
    const int sampleHttpPort = Vorn::Test::freeTcpPort();

private:
    Vorn::Test::TempDir m_temp;
    fs::path m_host;
};

/// The steps started and stopped in the order the platform log recorded them: the log writer gets
/// the boot's records at the hand-over, and the boot log file's shutdown section holds the whole
/// stop. Without a hand-over of the log (a failure before it) the boot log holds all.
struct RecordedSteps {
    std::vector<std::string> started;
    std::vector<std::string> stopped;
};

RecordedSteps recordedSteps(const WholePlatform& platform)
{
    const std::string written = platform.writtenLog();
    const std::string log = platform.bootLog();
    if (written.empty()) {
        return {stepsLogged(log, "Starting"), stepsLogged(log, "Stopping")};
    }
    const size_t shutdown = log.find("===== Start of the shutdown log =====");
    return {stepsWritten(written, "Starting"),
            shutdown == std::string::npos ? std::vector<std::string>{} : stepsLogged(log.substr(shutdown), "Stopping")};
}

/// Processes whose parent is `parent`, and theirs.
std::vector<int> descendantsOf(int parent)
{
    std::vector<int> found;
    std::vector<int> parents = {parent};
    while (!parents.empty()) {
        const int current = parents.back();
        parents.pop_back();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string stat = readFile(entry.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            // "pid (comm) state ppid ..."
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == current) {
                found.push_back(std::stoi(name));
                parents.push_back(std::stoi(name));
            }
        }
    }
    return found;
}

/// True while the process exists and is no zombie.
bool running(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// Files left in the folder (recursively) that are no boot log nor the data path's lock, or that are sockets.
std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The data path's lock file stays by design: deleted, it would let a second run lock a
        // fresh file while the first still held the old one.
        if (entry.is_socket() || (entry.is_regular_file() && name.rfind("bootlog-", 0) != 0 &&
                                  name != VornPlatform::BootPidFile::dataPathLockName)) {
            names.push_back(entry.path().string());
        }
    }
    return names;
}

std::string rpc(int port, const std::string& input)
{
    return runChild({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(port)}, {}, input).out;
}

TEST(WholePlatformTest, BootsEveryStepInOrderAndStopsThemInReverse)
{
    WholePlatform platform;
    platform.addLogWriter();
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    host.signal(SIGTERM);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    const std::string written = platform.writtenLog();
    const RecordedSteps steps = recordedSteps(platform);
    EXPECT_EQ(steps.started, expectedSteps()) << written;
    EXPECT_EQ(steps.stopped, reversed(expectedSteps())) << written << platform.bootLog();
    const size_t booted = written.find("booted | time=");
    ASSERT_NE(booted, std::string::npos);
    EXPECT_LT(written.find("\"Starting Metrics Monitor\""), booted);
    // The log writer keeps taking records until its own step stops.
    EXPECT_TRUE(inOrder(written, {"booted | time=", "\"Stopping Metrics Monitor\"", "\"Stopping PlatformLog\""}))
        << written;
    EXPECT_EQ(written.find("\"Stopping Plugins\""), std::string::npos) << written;

    // The services start after their dependencies: the task service before the broker, the data
    // store, the HTTP server manager and the platform log before "Platform", the plug-ins' own
    // services after it (each line starts after the lines indented below it).
    EXPECT_NE(written.find("\"data\":\"Messages\\n    TaskQueue\\nPlatformLog\\nPlatform\\n    DataStore\\n"
                           "    HttpServerManager\\nResourceMonitor\\nMessagingClient\\n"),
              std::string::npos)
        << written;
}

TEST(WholePlatformTest, FailingStepStopsTheEarlierOnesInReverseAndExitsWithOne)
{
    const std::vector<std::string> steps = expectedSteps();
    for (size_t failing = 0; failing < steps.size(); ++failing) {
        const std::string& name = steps[failing];
        SCOPED_TRACE(name);
        WholePlatform platform(VORN_PLATFORM_TEST_HOST);
        platform.addLogWriter();
        std::vector<std::string> env = platform.env();
        env.push_back("PROBE_FAIL_STEP=" + name);
        const auto result = runChild(platform.argv(), env, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("Application failed to start.\\n\\nError: Injected failure | step=" + name),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("booted"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("VornPlatformTestHost stopped"), std::string::npos) << result.out;

        const std::vector<std::string> started(steps.begin(), steps.begin() + static_cast<long>(failing) + 1);
        const std::vector<std::string> stopped(steps.begin(), steps.begin() + static_cast<long>(failing));
        // The boot log file comes with the step "BootLog" (it then takes the records kept until
        // then): from there on the records show every start and the stops.
        const auto bootLogStep = std::find(steps.begin(), steps.end(), "BootLog") - steps.begin();
        if (static_cast<long>(failing) > bootLogStep) {
            const RecordedSteps recorded = recordedSteps(platform);
            EXPECT_EQ(recorded.started, started) << platform.bootLog() << platform.writtenLog();
            EXPECT_EQ(recorded.stopped, reversed(stopped)) << platform.bootLog() << platform.writtenLog();
            // Also when the log had gone over to the log writer: the boot log tells why.
            EXPECT_NE(
                platform.bootLog().find("Application failed to start.\\n\\nError: Injected failure | step=" + name),
                std::string::npos)
                << platform.bootLog();
        }
        // No PID file, no socket, no worker left behind.
        if (fs::exists(platform.dataPath())) {
            EXPECT_EQ(leftovers(platform.dataPath()), std::vector<std::string>{});
        }
    }
}

TEST(WholePlatformTest, BuiltInPluginListsItsServicesInOrder)
{
    WholePlatform platform(VORN_PLATFORM_TEST_HOST);
    std::vector<std::string> env = platform.env();
    env.push_back("PROBE_LIST_PLUGINS=1");
    ChildProcess host(platform.argv(), env);
    ASSERT_TRUE(platform.waitUntilListening(host));
    host.signal(SIGINT);
    const auto result = host.wait();
    ASSERT_EQ(result.exitCode, 0) << result.out;

    std::string expected = "Probe plugin: VORN Platform Built-in Services:";
    for (const std::string& service : kBuiltInServices) {
        if (kServicesNotYetBuilt.count(service) == 0) {
            expected += " " + service;
        }
    }
    // The built-in plug-in is registered first, then the shared objects, then the PHP services.
    EXPECT_EQ(result.out.find("Probe plugin: "), result.out.find(expected + "\n")) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(expected + "\nProbe plugin: Sample: [^\n]*Echo[^\n]*\n"
                                                                    "Probe plugin: PhpServices: Greeter\n")))
        << result.out;
}

/// The console text with what changes from run to run replaced: times, line numbers, ports,
/// durations, the host's name.
std::vector<std::string> normalisedLines(const std::string& text)
{
    static const std::vector<std::pair<std::regex, std::string>> variable = {
        {std::regex(R"(^\d\d:\d\d:\d\d \|)"), "HH:MM:SS |"},
        {std::regex(R"(\(\d+\) \|$)"), "(N) |"},
        {std::regex(R"(port=\d+)"), "port=N"},
        {std::regex(R"(([tT])ime=\d+s)"), "$1ime=Ns"},
        {std::regex(R"(hostname=[^ ]+)"), "hostname=H"},
        {std::regex(R"(uptime=[^|]+\|)"), "uptime=U |"},
        {std::regex(R"(locale=[^ ]+)"), "locale=L"},
        {std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:N"},
    };
    std::vector<std::string> lines;
    for (std::string line : Vorn::explode(text, "\n")) {
        for (const auto& [pattern, replacement] : variable) {
            line = std::regex_replace(line, pattern, replacement);
        }
        if (!line.empty() && line != "^C") {
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

/// The body of the first fenced block of the README that follows the marker text.
std::string readmeBlockAfter(const std::string& readme, const std::string& marker)
{
    const size_t at = readme.find(marker);
    const size_t open = readme.find("```", at);
    const size_t body = readme.find('\n', open) + 1;
    const size_t close = readme.find("```", body);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << "no block after " << marker;
        return {};
    }
    return readme.substr(body, close - body);
}

/// A README example: the command after "$ " and the lines it prints.
struct Example {
    std::string command;
    std::string output;
};

std::vector<Example> readmeExamples(const std::string& readme)
{
    std::vector<Example> examples;
    const std::regex block("```sh\n\\$ ([^\n]+)\n([^`]*)```");
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), block); it != std::sregex_iterator(); ++it) {
        examples.push_back(Example{(*it)[1], (*it)[2]});
    }
    return examples;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(WholePlatformTest, ReadmeExamplesWorkAsWritten)
{
    const std::string readme = readFile(sourceRoot() / "README.md");
    WholePlatform platform;
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return host.out().find("Messaging Broker (WebSocket) started") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    const int httpPort = platform.httpPort();
    ASSERT_NE(httpPort, 0) << platform.bootLog();

    // Every example with a "$ " command, on this host's ports, prints what the README shows.
    const std::vector<Example> examples = readmeExamples(readme);
    ASSERT_GE(examples.size(), 4u);
    for (const Example& example : examples) {
        SCOPED_TRACE(example.command);
        std::string command = replaceAll(example.command, "127.0.0.1:8070", "127.0.0.1:" + std::to_string(httpPort));
        command = replaceAll(command, "127.0.0.1:8090", "127.0.0.1:" + std::to_string(platform.sampleHttpPort));
        command = replaceAll(command, "127.0.0.1 1025", "127.0.0.1 " + std::to_string(platform.rpcPort));
        const auto result = runChild({"/bin/sh", "-c", command}, {}, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A PHP worker's process id differs from run to run; curl ends without a line break.
        const std::regex pid(R"("pid":\d+)");
        EXPECT_EQ(Vorn::trim(std::regex_replace(result.out, pid, "\"pid\":N")),
                  Vorn::trim(std::regex_replace(example.output, pid, "\"pid\":N")));
    }

    // The subscriber script, run as the README shows it, prints the greeting, the subscription
    // and the sample plug-in's ticks.
    const std::string subscriber = readmeBlockAfter(readme, "`examples/subscribe_ticks.py`");
    const std::vector<std::string> lines = Vorn::explode(subscriber, "\n");
    ASSERT_GE(lines.size(), 4u) << subscriber;
    std::vector<std::string> argv = Vorn::explode(lines[0], " ");
    ASSERT_EQ(argv.size(), 3u) << lines[0];
    argv[1] = (sourceRoot() / argv[1]).string();
    argv[2] = std::to_string(platform.brokerPort);
    ChildProcess script(argv);
    const std::regex tick(R"(\nmessage \d+ \{'tick': \d+, 'time': '[-0-9: ]+'\}\n)");
    // A whole tick line, not a part of one the pipe had so far.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return std::regex_search(script.out(), tick); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(20)))
        << script.out();
    // The subscription's number counts the broker's messages so far.
    const std::regex number(R"(\d+)");
    EXPECT_EQ(std::regex_replace(script.out().substr(0, script.out().find("\nmessage ")), number, "N"),
              std::regex_replace(lines[1] + "\n" + lines[2], number, "N"))
        << script.out();
    script.signal(SIGTERM);
    script.wait();

    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

TEST(WholePlatformTest, ReadmeShowsTheConsoleOfTheSampleConfiguration)
{
    const std::string readme = readFile(sourceRoot() / "README.md");
    WholePlatform platform;
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] { return host.out().find("Messaging Broker (WebSocket) started") != std::string::npos; },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    host.signal(SIGINT);
    const auto result = host.wait();
    ASSERT_EQ(result.exitCode, 0) << result.out;
    // The console is what the README shows (in any order: the broker reports from its own
    // thread), but for a warning that depends on the machine's
    // crash-dump settings.
    std::vector<std::string> console = normalisedLines(result.out);
    std::erase(console,
               "HH:MM:SS | WARNING  | Platform     |  | Cannot guarantee crash dump generation on this system. | "
               "/vorn-platform/VornPlatform/CrashReporting/CrashReporter.cpp(N) |");
    // A wait of the boot is shown when the boot's watch finds it under way: the PHP worker's first
    // answer, on a slow machine (under a sanitizer, say), but not on most.
    std::erase_if(console, [](const std::string& line) { return line.find("| Boot waits |") != std::string::npos; });
    std::vector<std::string> shown = normalisedLines(readmeBlockAfter(readme, "What you will see"));
    std::erase(shown,
               "HH:MM:SS | WARNING  | Platform     |  | Cannot guarantee crash dump generation on this system. | "
               "/vorn-platform/VornPlatform/CrashReporting/CrashReporter.cpp(N) |");
    EXPECT_EQ(console, shown) << result.out;
    // The sample plug-in waits for the services it needs instead of probing them while they start.
    EXPECT_EQ(platform.bootLog().find("OUT exception"), std::string::npos) << platform.bootLog();
}

TEST(WholePlatformTest, TheSamplePluginReadsItsPortAsTheHostReadsItsOwn)
{
    // The sample's port, read on its own as a plain integer, was bound as another port: 70000x as
    // 4464, "65536 " as a port the system picks, 3000000h as 50880. A typed read drops trailing blanks.
    struct Case {
        std::string value;
        std::string finding;
        bool boots;
    };
    const Case cases[] = {
        {"70000x", "Port out of range: a port is 0 to 65535 | %place% | value=70000x | readAs=70000", false},
        {"65536 ", "Port out of range: a port is 0 to 65535 | %place% | value=65536 | readAs=65536", false},
        {"3000000h", "Port out of range: a port is 0 to 65535 | %place% | value=3000000h | readAs=3000000", false},
        // Read as the host reads a port it cannot read as a number (0: a free one), with a Warning.
        {"%VORN_TEST_UNSET_SAMPLE_PORT%",
         "Configuration value cannot be read as its type | %place% | type=integer | "
         "value=%VORN_TEST_UNSET_SAMPLE_PORT% | readAs=0 | undefinedVariable=VORN_TEST_UNSET_SAMPLE_PORT",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        WholePlatform platform;
        platform.setConfig("[sample]", "httpPort", c.value);
        const std::string config = readFile(platform.dir() / "platform.ini");
        const auto line =
            std::count(config.begin(), config.begin() + static_cast<long>(config.find("\nhttpPort=")), '\n') + 2;
        std::string finding = c.finding;
        finding.replace(finding.find("%place%"), 7,
                        "file=" + (platform.dir() / "platform.ini").string() + " | line=" + std::to_string(line) +
                            " | section=sample | key=httpPort");
        ChildProcess host(platform.argv(), platform.env());
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] {
                return host.out().find("Console stop handler installed") != std::string::npos ||
                       host.out().find("VornPlatform stopped") != std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20)))
            << host.out();
        if (c.boots) {
            EXPECT_NE(host.out().find("| WARNING  | Platform     |  | " + finding + " | "), std::string::npos)
                << finding << "\n"
                << host.out();
            EXPECT_NE(host.out().find("Sample: HTTP server listening"), std::string::npos) << host.out();
            host.signal(SIGINT);
        }
        const auto result = host.wait();
        EXPECT_EQ(result.exitCode, c.boots ? 0 : 1) << result.out;
        if (!c.boots) {
            EXPECT_NE(result.out.find("Service failed to start | name=SampleWeb | error={" + finding + "}"),
                      std::string::npos)
                << finding << "\n"
                << result.out;
        }
    }
}

TEST(WholePlatformTest, TheSamplePluginLogsALargeCommitInOneShortLine)
{
    // Each changed key went into the line: a client's commits of 3,800 keys wrote lines of 15.5 MB.
    WholePlatform platform;
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    const std::string longKey = "a." + std::string(300, 'k');
    std::string pairs = "\"" + longKey + "\":\"v\"";
    constexpr int keys = 3000;
    for (int i = 1; i < keys; ++i) {
        pairs += Vorn::format(",\"test.k%04d\":\"v\"", i);
    }
    Vorn::Test::LineClient client(platform.rpcPort);
    ASSERT_TRUE(client.readLine()); // the greeting
    client.send("DataStore begin {}\n");
    const std::string begun = client.readLine().value_or("(no reply)");
    std::smatch tx;
    ASSERT_TRUE(std::regex_search(begun, tx, std::regex(R"("data":(\d+))"))) << begun;
    client.send("DataStore setKeyBatch {\"tx\":" + tx[1].str() + ",\"keyValuePairs\":{" + pairs + "}}\n");
    EXPECT_EQ(client.readLine().value_or("(no reply)"), R"({"result":0})");
    client.send("DataStore commit {\"tx\":" + tx[1].str() + "}\n");
    EXPECT_EQ(client.readLine().value_or("(no reply)"), R"({"result":0})");

    // The number of keys and the first three by name, the long one cut at 64 bytes.
    const std::string expected = "Sample: DataStore.change | keys=3000 | first=[\"" + longKey.substr(0, 64) +
                                 "\",\"test.k0001\",\"test.k0002\"] | ";
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return host.out().find(expected) != std::string::npos; },
                                    std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << host.out().substr(0, 4096);
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.find("test.k0003"), std::string::npos);
    EXPECT_LT(result.out.size(), 64u * 1024) << "the log holds more than the summary";
}

TEST(WholePlatformTest, StopsCleanlyWithEverythingRunning)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        WholePlatform platform;
        ChildProcess host(platform.argv(), platform.env());
        ASSERT_TRUE(platform.waitUntilListening(host));
        // A call reaches the PHP pool, so its workers run.
        const std::string reply = rpc(platform.rpcPort, "Greeter hello {\"name\":\"Ada\"}\n");
        ASSERT_NE(reply.find("Hello, Ada!"), std::string::npos) << reply;
        const std::vector<int> children = descendantsOf(host.pid());
        EXPECT_FALSE(children.empty());
        ASSERT_TRUE(fs::exists(platform.dataPath() / "VornPlatform.pid"));

        host.signal(signal);
        const auto result = host.wait();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // The stop ran to its end: its last record is in the shutdown log, which keeps every record.
        // The console shows it too, unless a boot and stop slower than the console's throttle
        // window (a loaded machine) left Info records throttled, which the console then says.
        const std::string log = platform.bootLog();
        const size_t shutdown = log.find("===== Start of the shutdown log =====");
        ASSERT_NE(shutdown, std::string::npos) << log;
        EXPECT_NE(log.find("VornPlatform stopped", shutdown), std::string::npos) << log;
        EXPECT_TRUE(result.out.find("VornPlatform stopped") != std::string::npos ||
                    result.out.find("Records throttled") != std::string::npos)
            << result.out;

        EXPECT_EQ(log.find("\tError   \t"), std::string::npos) << log;
        EXPECT_EQ(result.out.find("| ERROR "), std::string::npos) << result.out;
        for (const int child : children) {
            EXPECT_FALSE(running(child)) << child << " " << readFile("/proc/" + std::to_string(child) + "/cmdline");
        }
        EXPECT_EQ(leftovers(platform.dataPath()), std::vector<std::string>{});
        for (const int port : {platform.rpcPort, platform.brokerPort}) {
            EXPECT_EQ(rpc(port, ""), "") << port;
        }
    }
}

/// An HTTP receiver on 127.0.0.1 (port in argv[1]) that prints the body of every POST on a line.
const char* const kMetricsReceiver = R"PY(
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        print("POST " + body.replace("\n", " "), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("READY", flush=True)
server.serve_forever()
)PY";

TEST(WholePlatformTest, SendsThePlatformMetricsAtMostOnceASecond)
{
    const int receiverPort = Vorn::Test::freeTcpPort();
    ChildProcess receiver({"/usr/bin/python3", "-c", kMetricsReceiver, std::to_string(receiverPort)});
    ASSERT_TRUE(receiver.waitForOutput("READY"));
    WholePlatform platform;
    platform.setConfig("[metricsMonitor]", "enable", "1");
    platform.setConfig("[metricsMonitor]", "baseUrl", "http://127.0.0.1:" + std::to_string(receiverPort));
    // Ten runs a second: only the first of each second sends.
    platform.setConfig("[metricsMonitor]", "period", "100");
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    std::vector<Vorn::Variant> posts;
    const bool enough = Vorn::Test::waitFor(
        [&] {
            posts.clear();
            std::istringstream lines(receiver.out());
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("POST ", 0) == 0) {
                    posts.push_back(Vorn::Json::parse(line.substr(5)));
                }
            }
            return posts.size() >= 4;
        },
        std::chrono::seconds(60));
    host.signal(SIGTERM);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
    ASSERT_TRUE(enough) << receiver.out();
    for (size_t i = 0; i < posts.size(); ++i) {
        SCOPED_TRACE(posts[i].toJson());
        // The "Platform" service's document: the thread pool and the platform log.
        const std::string metrics = posts[i]["metrics"].toJson();
        EXPECT_NE(metrics.find("\"/Platform/threadManager\""), std::string::npos);
        EXPECT_NE(metrics.find("\"/Platform/log\""), std::string::npos);
        if (i > 0) {
            EXPECT_GT(static_cast<std::string>(posts[i]["timestamp"]),
                      static_cast<std::string>(posts[i - 1]["timestamp"]));
        }
    }
}

TEST(WholePlatformTest, PlatformServiceRecordsItsKeysAndStopsTheHostWhenAsked)
{
    WholePlatform platform;
    ChildProcess host(platform.argv(), platform.env());
    ASSERT_TRUE(platform.waitUntilListening(host));
    // The start of "Platform" records the version and the data path for every service to read.
    const std::string version = rpc(platform.rpcPort, "DataStore getKey {\"key\":\"services.Platform.version\"}\n");
    EXPECT_TRUE(std::regex_search(version, std::regex(R"("\d+\.\d+\.\d+)"))) << version;
    const std::string dataPath = rpc(platform.rpcPort, "DataStore getKey {\"key\":\"services.Platform.dataPath\"}\n");
    EXPECT_NE(dataPath.find(platform.dataPath().string()), std::string::npos) << dataPath;

    // "stop" ends the host as a signal would: every step stopped, exit code 0.
    rpc(platform.rpcPort, "Platform stop {}\n");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return !running(host.pid()); }, std::chrono::seconds(60)))
        << host.out() << platform.bootLog();
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("VornPlatform stopped"), std::string::npos) << result.out;
}

/// The first report after those of the boot's waits (the PHP worker's first answer, when it takes
/// a moment), which only tell the service manager the boot goes on.
std::string afterTheBoot(Vorn::Test::NotifySocket& notify)
{
    std::string report = notify.next(std::chrono::seconds(60));
    while (report.rfind("STATUS=Booting: waiting for ", 0) == 0 &&
           report.find("\nEXTEND_TIMEOUT_USEC=") != std::string::npos) {
        report = notify.next(std::chrono::seconds(60));
    }
    return report;
}

TEST(WholePlatformTest, ServiceWithoutALogWriterLogsToStandardOutputAndKeepsItsShutdownLog)
{
    // Under systemd standard output is the journal: without a "LogWriter" service the records
    // after the boot go there, one plain line each. A level raised at run time does not thin out
    // the shutdown log, which holds the whole stop from its first record; the journal gets the
    // stop to its end as well.
    WholePlatform platform;
    Vorn::Test::NotifySocket notify(platform.dir() / "notify");
    std::vector<std::string> argv = platform.argv();
    argv[1] = "service";
    std::vector<std::string> env = platform.env();
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    ChildProcess host(argv, env);
    ASSERT_EQ(afterTheBoot(notify), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return platform.bootLog().find("End of the boot log") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << platform.bootLog();

    const auto logLine = [](int level, const std::string& message) {
        return "PlatformLog log {\"level\":" + std::to_string(level) + ",\"message\":\"" + message +
               "\",\"data\":\"\",\"dataType\":0,\"context\":\"\",\"subsystem\":0,\"filename\":\"\",\"line\":0}\n";
    };
    const std::string logged = rpc(platform.rpcPort, logLine(2, "RUNTIME-ERROR-MARKER"));
    EXPECT_NE(logged.find("{\"result\":0}"), std::string::npos) << logged;
    ASSERT_TRUE(host.waitForOutput("RUNTIME-ERROR-MARKER", std::chrono::seconds(30))) << host.out();

    std::smatch tx;
    const std::string begun = rpc(platform.rpcPort, "DataStore begin {}\n");
    ASSERT_TRUE(std::regex_search(begun, tx, std::regex(R"("data":(\d+))"))) << begun;
    const std::string set =
        rpc(platform.rpcPort, "DataStore setKey {\"tx\":" + tx[1].str() +
                                  ",\"key\":\"services.PlatformLog.minimalLevel\",\"value\":\"1\"}\n"
                                  "DataStore commit {\"tx\":" +
                                  tx[1].str() + "}\n");
    EXPECT_EQ(set, "{\"version\":\"1.0.0\"}\n{\"result\":0}\n{\"result\":0}\n");
    // Info records no longer pass.
    rpc(platform.rpcPort, logLine(0, "QUIET-INFO-MARKER"));
    rpc(platform.rpcPort, logLine(1, "LOUD-WARNING-MARKER"));
    ASSERT_TRUE(host.waitForOutput("LOUD-WARNING-MARKER", std::chrono::seconds(30))) << host.out();

    host.signal(SIGTERM);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("QUIET-INFO-MARKER"), std::string::npos) << result.out;
    std::smatch line;
    ASSERT_TRUE(std::regex_search(result.out, line, std::regex(R"((^|\n)([^\n]*RUNTIME-ERROR-MARKER[^\n]*)\n)")));
    EXPECT_TRUE(
        std::regex_match(line[2].str(), std::regex(R"(\d\d:\d\d:\d\d \| ERROR    \| .*RUNTIME-ERROR-MARKER.*)")))
        << line[2];
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "no colours, no cursor moves";

    const std::string log = platform.bootLog();
    const size_t shutdown = log.find("===== Start of the shutdown log =====");
    ASSERT_NE(shutdown, std::string::npos) << log;
    const std::vector<std::string> wholeStop = {"VornPlatform stopping", "Stopping Metrics Monitor",
                                                "Stopping Services",     "Stopping PlatformLog",
                                                "Stopping DataPath",     "VornPlatform stopped"};
    EXPECT_EQ(stepsLogged(log.substr(shutdown), "Stopping"), reversed(expectedSteps())) << log;
    EXPECT_TRUE(inOrder(log.substr(shutdown), wholeStop)) << log;
    // Info records of the stop, in the journal through its last line.
    const size_t stopping = result.out.find("| INFO     | Platform     |  | VornPlatform stopping | version=");
    ASSERT_NE(stopping, std::string::npos) << result.out;
    EXPECT_NE(result.out.find("| INFO     | Platform     |  | ===== Start of the shutdown log ====="),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(std::regex_search(result.out.substr(stopping), std::regex(R"(\| VornPlatform stopped \| [^\n]*\n$)")))
        << result.out;
}

TEST(WholePlatformTest, ServiceStopEndsWithinItsBudgetWhenTheLogWriterHangs)
{
    // The log writer never returns from the batch that holds the start of the shutdown. The stop
    // waits for it up to its limit, leaves it behind and ends as usual: the journal (standard
    // output) takes the rest of the stop, and the boot log holds all of it.
    WholePlatform platform;
    platform.addLogWriter();
    // The plug-ins' wait made a minute: a stop that waited again for the writer's call would take
    // that long, far beyond the bounds below.
    platform.setConfig("[plugins]", "stopLimit", "60s");
    Vorn::Test::NotifySocket notify(platform.dir() / "notify");
    std::vector<std::string> argv = platform.argv();
    argv[1] = "service";
    std::vector<std::string> env = platform.env();
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    env.push_back("VORN_PLUGIN_WRITER_HANGS=1");
    ChildProcess host(argv, env);
    ASSERT_EQ(afterTheBoot(notify), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return platform.writtenLog().find("booted") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << platform.writtenLog();

    const auto signalled = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    std::string report;
    for (report = notify.next(std::chrono::seconds(90)); !report.empty() && report.rfind("STATUS=Stopped", 0) != 0;
         report = notify.next(std::chrono::seconds(90))) {
    }
    const auto result = host.wait(std::chrono::seconds(30));
    const auto stopTook = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(report, "STATUS=Stopped\nEXIT_STATUS=0");
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal << "\n" << result.out << result.err;
    // The plug-ins' stop does not wait again for the writer's call the log's step gave up on: the
    // writer's 5 s and the quick steps. Before, the writer's 5 s and the plug-ins' whole limit.
    std::smatch stopping;
    ASSERT_TRUE(std::regex_search(result.out, stopping, std::regex(R"(VornPlatform stopped \| stoppingTime=(\d+)s)")))
        << result.out;
    std::cout << "stop with a hanging log writer took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms (the host counted "
              << stopping[1].str() << " s)\n";
    EXPECT_LT(std::stoi(stopping[1].str()), 25) << result.out;
    EXPECT_LT(stopTook, std::chrono::seconds(25));
    EXPECT_NE(platform.writtenLog().find("Start of the shutdown log"), std::string::npos);
    EXPECT_NE(result.err.find("The log writer did not take the log within the stop limit and is left behind"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\| VornPlatform stopped \| [^\n]*\n$)"))) << result.out;
    const std::string log = platform.bootLog();
    const size_t shutdown = log.find("===== Start of the shutdown log =====");
    ASSERT_NE(shutdown, std::string::npos) << log;
    EXPECT_EQ(stepsLogged(log.substr(shutdown), "Stopping"), reversed(expectedSteps())) << log;
}

} // namespace
