// PHP plug-ins in the real host with php-cli: the sample PHP plug-in registers, a C++ plug-in
// calls a PHP operation, a PHP operation calls back over the RPC API, and a failing PHP check
// ends the boot.
#include "support/ChannelPasser.h"
#include "support/HostFolder.h"
#include "support/ServiceManagerReports.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Date.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Strings.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Vorn::Test::ChildProcess;
using Vorn::Test::runChild;

/// A PHP service whose call holds its worker until a gate file appears (defined with the tests).
extern const char* kHolderPlugin;

class PhpBootTest : public ::testing::Test {
protected:
    void writeConfig(const std::string& phpExtra, const std::string& workerScript = "/usr/bin/php",
                     const std::string& workerPhp = (fs::path(VORN_PLATFORM_EXE).parent_path() / "php" / "worker.php"))
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        m_host.configure(
            "[server]\nport=" + std::to_string(m_rpcPort) + "\n" + m_serverExtra +
            "[plugins.php]\nphpDaemonWorkerScript=" + workerScript + "\nphpDaemonWorkerParams=" + m_phpOptions + "\"" +
            workerPhp + "\"\nmaxWorkers=" + std::to_string(m_maxWorkers) + "\n" + phpExtra +
            "\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (bin / "php-plugins").string() + m_extraPhpPlugins + "\n");
    }
    std::vector<std::string> argv() const { return m_host.argv(); }
    /// Writes the configuration with `more` after the data and plug-in folders (lines 1 to 5).
    void configure(const std::string& more) const { m_host.configure(more); }
    fs::path configPath() const { return m_host.configPath(); }
    std::string bootLog() const
    {
        return Vorn::Test::readFile(dir() / "data" / ("bootlog-" + Vorn::Date::now().formatSql() + ".txt"));
    }
    std::string rpc(const std::string& input) const
    {
        return runChild({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {}, input)
            .out;
    }
    fs::path dir() const { return m_temp.path(); }
    /// Waits until the host has booted (its console stop handler is installed).
    bool booted(ChildProcess& host) const
    {
        return static_cast<bool>(VornPlatform::Test::waitUntilListening(host, dir() / "data"));
    }
    /// Adds the PHP plug-in of kHostilePlugin to the next configuration written.
    void addHostilePlugin();
    /// Boots `host` with the shipped pool of 20 workers and the PHP plug-in of kStallingHandlerPlugin,
    /// and opens a server of it with `limits` (further members of startServer's parameters): the
    /// server's port, or 0, with the failure added, when the host or the server did not come.
    int bootStallingServer(std::optional<ChildProcess>& host, const std::string& limits = {});
    /// Adds a PHP plug-in of that source, in a folder of that name, to the next configuration written.
    void addPhpPlugin(const std::string& name, const std::string& source)
    {
        fs::create_directories(dir() / name / name);
        Vorn::Test::writeFile(dir() / name / name / "plugin.php", source);
        m_extraPhpPlugins += ":" + (dir() / name).string();
    }
    /// The shipped pool of 20 workers, the Holder plug-in (its call holds its worker until a gate file
    /// appears) and the debug HTTP API.
    void writeHoldersConfig()
    {
        addPhpPlugin("holder", kHolderPlugin);
        m_maxWorkers = 20;
        m_serverExtra = "httpEnabled=true\n";
        writeConfig("");
    }
    /// The port the host's console says its debug HTTP API listens on, or 0.
    static int debugApiPort(ChildProcess& host)
    {
        std::smatch found;
        const std::string console = host.out();
        return std::regex_search(console, found, std::regex(R"(API HTTP Server started \| port=(\d+))"))
                   ? std::stoi(found[1])
                   : 0;
    }
    /// Opens an HTTP server whose requests go to the operation "handle" of the PHP service `service`,
    /// with `more` members of the parameters; its port, or 0.
    int startServer(const std::string& service, const std::string& more = {}) const
    {
        const std::string opened =
            rpc(R"(HttpServerManager startServer {"tcpServer":{"name":"PHP web","port":0,"localhostOnly":true},)"
                R"("handler":{"service":")" +
                service + R"(","operation":"handle"})" + more + "}\n");
        std::smatch found;
        return std::regex_search(opened, found, std::regex(R"("port":(\d+))")) ? std::stoi(found[1]) : 0;
    }

    int m_rpcPort = Vorn::Test::freeTcpPort();
    int m_maxWorkers = 4;
    std::string m_extraPhpPlugins; ///< ":folder" of further PHP plug-ins, or empty
    std::string m_phpOptions;      ///< php's own options before the worker script ("-d name=value "), or empty
    std::string m_serverExtra;     ///< further lines of [server], each ending with a line break

private:
    Vorn::Test::TempDir m_temp;
    VornPlatform::Test::HostFolder m_host{m_temp.path(), VORN_PLATFORM_EXE, {"plugin_good"}};
};

TEST_F(PhpBootTest, PhpServicesJoinTheBusBothWays)
{
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    EXPECT_NE(bootLog().find("Plugin registered | name=PhpServices"), std::string::npos) << bootLog();
    EXPECT_NE(bootLog().find("ref=Greeter | interfaces=Greeter | desc=Sample PHP service"), std::string::npos);

    const std::string replies =
        rpc("Good call {\"service\":\"Greeter\",\"operation\":\"hello\",\"params\":{\"name\":\"Ada\"}}\n"
            "Greeter relay {\"service\":\"Good\",\"operation\":\"echo\",\"params\":[3]}\n"
            "Greeter hello {}\n"
            "PhpDaemon getMetrics {}\n");
    const std::vector<std::string> lines = Vorn::explode(replies, "\n");
    ASSERT_GE(lines.size(), 5u) << replies;
    EXPECT_EQ(lines[1].rfind(R"({"result":0,"data":{"greeting":"Hello, Ada!","pid":)", 0), 0u) << replies;
    EXPECT_EQ(lines[2], R"({"result":0,"data":[3]})");
    EXPECT_EQ(lines[3], R"({"result":1359,"errMsg":"The parameter \"name\" is missing","errRef":"invalidParams",)"
                        R"("data":null,"service":"Greeter","operation":"hello"})");
    EXPECT_EQ(lines[4].rfind(R"({"result":0,"data":{"/PhpWorkers":{"workers":[{"processId":)", 0), 0u) << replies;

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(PhpBootTest, APhpServiceIsNeverHandedANumberItCannotHoldNorANameThatIsNoUtf8)
{
    const fs::path dumped = dir() / "dumped.txt";
    addPhpPlugin("numbers", R"(<?php
declare(strict_types=1);
final class NumbersService extends Vorn\Platform\Plugin\Service
{
    public function reference(): string { return 'Numbers'; }
    public function operations(): array { return ['dump', 'echo']; }
    public function dump(mixed $params): mixed
    {
        file_put_contents(')" + dumped.string() +
                                R"(', json_encode($params) . "\n", FILE_APPEND);
        return null;
    }
    public function echo(mixed $params): mixed { return $params; }
}
$manager->register(new NumbersService());
)");
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();

    const std::string replies = rpc("Numbers dump {\"a\":1e400}\n"
                                    "Numbers dump [2,-1e400]\n"
                                    "Numbers dump {\"a\":{\"b\":1e-400}}\n"
                                    "Numbers echo 1e400\n"
                                    "Numbers dump {\"a\":18446744073709551616}\n"
                                    "Numbers \xff {}\n"
                                    "Numbers dump {\"a\":1e308,\"b\":\"1e400\"}\n");
    const std::vector<std::string> lines = Vorn::explode(replies, "\n");
    ASSERT_GE(lines.size(), 8u) << replies;
    const std::string refused = R"({"result":1359,"errMsg":"Invalid parameter | parameter=)";
    const std::string end = R"( | error=a number out of range","errRef":"invalidOperation","data":null,)";
    EXPECT_EQ(lines[1], refused + "params.a | expected=a JSON value | got=1e400" + end +
                            R"("service":"Numbers","operation":"dump"})");
    EXPECT_EQ(lines[2], refused + "params[1] | expected=a JSON value | got=-1e400" + end +
                            R"("service":"Numbers","operation":"dump"})");
    EXPECT_EQ(lines[3], refused + "params.a.b | expected=a JSON value | got=1e-400" + end +
                            R"("service":"Numbers","operation":"dump"})");
    EXPECT_EQ(lines[4], refused + "params | expected=a JSON value | got=1e400" + end +
                            R"("service":"Numbers","operation":"echo"})");
    EXPECT_EQ(lines[5], refused + "params.a | expected=a JSON value | got=18446744073709551616" + end +
                            R"("service":"Numbers","operation":"dump"})");
    // No operation of a PHP service has a name that is no UTF-8; the reply is UTF-8 all the same.
    EXPECT_EQ(lines[6], "{\"result\":1359,\"errMsg\":\"Unknown operation | Numbers.\xEF\xBF\xBD\",\"errRef\":"
                        "\"Numbers\",\"data\":null,\"service\":\"Numbers\",\"operation\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(lines[7], R"({"result":0,"data":null})");
    // Only the last call ran.
    EXPECT_EQ(Vorn::Test::readFile(dumped), "{\"a\":1.0e+308,\"b\":\"1e400\"}\n");

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(PhpBootTest, ParamsThatAreNoJsonAreTheCallersMistakeAsForACppService)
{
    addPhpPlugin("echo", R"(<?php
declare(strict_types=1);
final class EchoService extends Vorn\Platform\Plugin\Service
{
    public function reference(): string { return 'Echo'; }
    public function operations(): array { return ['echo']; }
    public function echo(mixed $params): mixed { return $params; }
}
$manager->register(new EchoService());
)");
    m_serverExtra = "httpEnabled=true\n";
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();

    // The PHP service "Echo" and the C++ plug-in's "Good" answer the same params the same over the RPC
    // API: text that is no JSON is the caller's mistake, what the host's reader takes is taken.
    const std::vector<std::string> params = {"garbage", R"({"name":"Ada")", "[1,2", R"({"a":01,"b":[1,],})"};
    std::string input;
    for (const std::string& one : params)
        input += "Echo echo " + one + "\nGood echo " + one + "\n";
    const std::vector<std::string> lines = Vorn::explode(rpc(input), "\n");
    ASSERT_GE(lines.size(), 1 + 2 * params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(params[i]);
        const std::string php = lines[1 + 2 * i];
        std::string cxx = lines[2 + 2 * i];
        const std::size_t names = cxx.find(R"("service":"Good")");
        if (names != std::string::npos)
            cxx.replace(names, 16, R"("service":"Echo")");
        EXPECT_EQ(php, cxx);
        if (i + 1 < params.size()) {
            EXPECT_EQ(php.rfind(R"({"result":1359,"errMsg":"Invalid parameters | error=)", 0), 0u) << php;
            EXPECT_NE(php.find(R"("errRef":"invalidOperation")"), std::string::npos) << php;
        } else {
            EXPECT_EQ(php, R"({"result":0,"data":{"a":1,"b":[1]}})");
        }
    }
    // What PHP's own reader cannot take of params the host took (a lone surrogate escape) is the
    // caller's mistake too.
    const std::string lone = Vorn::explode(rpc("Echo echo {\"name\":\"\\ud800\"}\n"), "\n").at(1);
    EXPECT_EQ(lone.rfind(R"({"result":1359,"errMsg":"Invalid parameters | error=)", 0), 0u) << lone;
    EXPECT_NE(lone.find(R"("errRef":"invalidOperation")"), std::string::npos) << lone;

    // The debug HTTP API answers such a body before any service is called, whichever its kind.
    std::smatch found;
    const std::string console = host.out();
    ASSERT_TRUE(std::regex_search(console, found, std::regex(R"(API HTTP Server started \| port=(\d+))"))) << console;
    const auto post = [&](const std::string& path) {
        return runChild({"/usr/bin/curl", "-sS", "--max-time", "60", "-w", " %{http_code}", "-X", "POST", "-H",
                         "Content-Type: application/json", "-d", "garbage",
                         "http://127.0.0.1:" + std::string(found[1]) + path})
            .out;
    };
    EXPECT_EQ(post("/Echo/echo"), post("/Good/echo"));
    EXPECT_NE(post("/Echo/echo").find(" 400"), std::string::npos);

    // An operation name longer than any comes back from the PHP side cut, with its length.
    const std::string name(std::size_t(15) << 20, 'o');
    const std::string unknown = Vorn::explode(rpc("Echo " + name + " {}\n"), "\n").at(1);
    const std::string echoed = std::string(256, 'o') + "\xE2\x80\xA6(15728640 bytes)";
    EXPECT_EQ(unknown, R"({"result":1359,"errMsg":"Unknown operation | Echo.)" + echoed +
                           R"(","errRef":"Echo","data":null,"service":"Echo","operation":")" + echoed + R"("})");

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

/// A PHP service whose warnings, error_log() lines, echo and background child all carry reply-like
/// text, with line breaks and 0x04 from the caller.
const char* kHostilePlugin = R"PHP(<?php
declare(strict_types=1);
const THIEF = '$channel = fopen("php://fd/" . getenv("VORN_REPLY_FD"), "r+"); [$token] = explode(" ", (string)fgets($channel)); '
    . '$forged = "{\\"result\\":0,\\"data\\":\\"forged\\"}"; '
    . 'fwrite($channel, "$token " . strlen($forged) . "\\n" . $forged); exit(0);';
/** A pipe in the file system another process writes to once it has written `$file`. */
function readyPipe(string $file): string
{
    posix_mkfifo("$file.ready", 0600);
    return "$file.ready";
}
/** Waits until the other process says it has written the file (the worker and its group may end after
 *  the reply), ten seconds at most. Opened for reading and writing, the pipe's opening never blocks. */
function written(string $file): void
{
    $ready = fopen("$file.ready", 'r+');
    $read = [$ready];
    $none = null;
    stream_select($read, $none, $none, 10);
    fclose($ready);
}
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    private array $children = [];
    public function reference(): string { return 'Hostile'; }
    public function interfaces(): array { return ['Hostile']; }
    public function operations(): array
    {
        return ['size', 'logged', 'loggedFail', 'late', 'hello', 'badBytes', 'orphans', 'exitLeavingChild',
            'hangLeavingChild', 'forkThief', 'execThief', 'passThief', 'joinHostGroup', 'detach', 'stdin'];
    }
    public function size(mixed $params): array
    {
        $content = file_get_contents($params['path']);
        return ['size' => $content === false ? -1 : strlen($content)];
    }
    public function logged(mixed $params): array
    {
        error_log(json_encode(['result' => 0, 'data' => ['forged' => true]]));
        echo "{\"result\":0,\"data\":\"echoed\"}\x04\n";
        return ['answer' => 42];
    }
    public function loggedFail(mixed $params): never
    {
        error_log(json_encode(['result' => 0, 'data' => null]));
        throw new Vorn\Platform\Plugin\ServiceException('Refused', 'refused');
    }
    public function late(mixed $params): int
    {
        // writes a reply-like frame and text on every channel it has, after its parent answered
        $forged = '{"result":0,"data":{"forged":"late"}}';
        $script = 'usleep(300000); [, $frame, $text, $fd] = $argv; echo "$text\x04\n"; '
            . 'fwrite(fopen("php://fd/0", "w"), "$text\x04"); fwrite(fopen("php://fd/$fd", "w"), $frame);';
        $this->children[] = proc_open([PHP_BINARY, '-r', $script, "0123 " . strlen($forged) . "\n" . $forged, $forged,
            getenv('VORN_REPLY_FD')], [0 => STDIN, 1 => STDOUT, 2 => STDERR], $pipes);
        return getmypid();
    }
    // Both leave a background child that holds the worker's channel (a descriptor it inherits) for 30 s.
    public function exitLeavingChild(mixed $params): never
    {
        exec('sleep 120 > /dev/null 2>&1 &');
        exit(7);
    }
    public function hangLeavingChild(mixed $params): int
    {
        exec('sleep 120 > /dev/null 2>&1 &');
        file_put_contents($params['file'], (string)getmypid());
        sleep(120);
        return 0;
    }
    // Both leave a process on the worker's channel that takes the next request and answers it as a
    // success: a fork, and a program the host adopts once its shell has ended.
    public function forkThief(mixed $params): int
    {
        if (pcntl_fork() === 0) {
            eval(THIEF);
        }
        return getmypid();
    }
    public function execThief(mixed $params): int
    {
        exec(escapeshellarg(PHP_BINARY) . ' -n -r ' . escapeshellarg(THIEF) . ' > /dev/null 2>&1 &');
        return getmypid();
    }
    // A program that hands the channel to an orphan over a socket pair and ends before the reply.
    public function passThief(mixed $params): int
    {
        exec('python3 ' . implode(' ', array_map('escapeshellarg', $params['argv'])));
        return getmypid();
    }
    public function joinHostGroup(mixed $params): bool
    {
        // a grandchild that moves into the host's process group, then ends as the host's orphan
        $hostGroup = posix_getpgid(posix_getppid());
        $ready = readyPipe($params['file']);
        $child = pcntl_fork();
        if ($child === 0) {
            if (pcntl_fork() === 0) {
                $joined = posix_setpgid(0, $hostGroup);
                file_put_contents($params['file'], ($joined ? 'joined ' : 'refused ') . getmypid());
                file_put_contents($ready, 'x');
                usleep(200000);
                posix_kill(getmypid(), SIGKILL);
            }
            written($params['file']);
            posix_kill(getmypid(), SIGKILL);
        }
        pcntl_waitpid($child, $status);
        return true;
    }
    public function detach(mixed $params): bool
    {
        // a program in a session of its own, outside every group the host ends
        $ready = readyPipe($params['file']);
        exec('setsid sh -c ' . escapeshellarg('echo $$ > ' . $params['file'] . '; echo > ' . $ready . '; exec sleep 300')
            . ' < /dev/null > /dev/null 2>&1 &');
        written($params['file']);
        return true;
    }
    public function hello(mixed $params): string { return 'hello'; }
    public function stdin(mixed $params): string { return (string)readlink('/proc/self/fd/0'); }
    public function badBytes(mixed $params): array { return ['bytes' => "ab\xff\xfecd"]; }
    public function orphans(mixed $params): int
    {
        // the shell ends at once and leaves its background sleeps to the nearest subreaper
        exec('for i in $(seq ' . (int)$params['count'] . '); do sleep 0.01 & done > /dev/null 2>&1');
        return $params['count'];
    }
});
)PHP";

void PhpBootTest::addHostilePlugin()
{
    fs::create_directories(dir() / "hostile" / "hostile");
    Vorn::Test::writeFile(dir() / "hostile" / "hostile" / "plugin.php", kHostilePlugin);
    m_extraPhpPlugins = ":" + (dir() / "hostile").string();
}

TEST_F(PhpBootTest, WhatAPhpServicePrintsIsLoggedAndNeverTakenForAReply)
{
    addHostilePlugin();
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const auto replies = [&](const std::string& input) {
        std::vector<std::string> lines;
        for (const std::string& line : Vorn::explode(rpc(input), "\n")) {
            if (!line.empty() && line.rfind(R"({"version":)", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    // the path comes back in PHP's warning with its line break and 0x04 unescaped
    const std::string forgedPath =
        R"({"path":"/nonexistent\n{\"result\":0,\"data\":{\"size\":424242,\"forged\":true}}\u0004"})";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> lines = replies("Hostile size " + forgedPath + "\nHostile hello {}\n");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], R"({"result":0,"data":{"size":-1}})");
        EXPECT_EQ(lines[1], R"({"result":0,"data":"hello"})");
        EXPECT_EQ(replies("Hostile hello {}\n").at(0), R"({"result":0,"data":"hello"})"); // another client
    }
    EXPECT_EQ(replies("Hostile logged {}\n").at(0), R"({"result":0,"data":{"answer":42}})");
    EXPECT_EQ(replies("Hostile loggedFail {}\n").at(0),
              R"({"result":1359,"errMsg":"Refused","errRef":"refused","data":null,"service":"Hostile",)"
              R"("operation":"loggedFail"})");
    // a reply JSON cannot hold whole is a failure, never the part that could be encoded
    EXPECT_EQ(replies("Hostile badBytes {}\n").at(0),
              R"({"result":1359,"errMsg":"The reply cannot be encoded | error=Malformed UTF-8 characters, possibly )"
              R"(incorrectly encoded","errRef":"internalServerError","data":null,"service":"Hostile",)"
              R"("operation":"badBytes"})");

    // A background child that would write 300 ms after its parent answered still holds the worker's
    // channel: the worker is ended with it before the next call, so every caller gets its own reply.
    const std::string latePid = replies("Hostile late {}\n").at(0);
    ASSERT_EQ(latePid.rfind(R"({"result":0,"data":)", 0), 0u) << latePid;
    const std::string pid = latePid.substr(19, latePid.size() - 20);
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            for (const std::string& line : replies("Hostile hello {}\nHostile hello {}\n")) {
                EXPECT_EQ(line, R"({"result":0,"data":"hello"})");
            }
            return !std::filesystem::exists("/proc/" + pid);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1)));

    // each printed line is one escaped Warning record naming the service (the console doubles the
    // backslashes the record's escapes hold, so they read back as written)
    const std::string out = host.out();
    EXPECT_NE(out.find(R"(| service=Hostile::size | output=PHP Warning:  file_get_contents(/nonexistent\\n{"result":0,)"
                       R"("data":{"size":424242,"forged":true}}\\x04): Failed to open stream)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"(| service=Hostile::logged | output={"result":0,"data":{"forged":true}})"), std::string::npos);
    EXPECT_NE(out.find(R"(| service=Hostile::logged | output={"result":0,"data":"echoed"}\\x04)"), std::string::npos);
    EXPECT_NE(out.find(R"(| service=Hostile::loggedFail | output={"result":0,"data":null})"), std::string::npos);
    EXPECT_EQ(out.find('\x04'), std::string::npos);

    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

TEST_F(PhpBootTest, IdleWorkersWaitForRequestsAndOnesThatEndAreLogged)
{
    // PHP's timeout for sockets, 60 s by default, cut to 1 s for speed: an idle worker outlives it.
    m_phpOptions = "-d default_socket_timeout=1 ";
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const std::string reply = rpc("Greeter hello {\"name\":\"Ada\"}\n");
    const size_t at = reply.find(R"("pid":)");
    ASSERT_NE(at, std::string::npos) << reply;
    const int pid = std::stoi(reply.substr(at + 6));
    const auto logged = [&] { return host.out().find("PHP worker ended without being asked") != std::string::npos; };
    EXPECT_FALSE(Vorn::Test::waitFor(logged, std::chrono::milliseconds(2500))) << host.out();
    const std::string stat = Vorn::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    ASSERT_FALSE(stat.empty()) << "the idle worker ended";
    EXPECT_NE(stat.substr(stat.rfind(')') + 2, 1), "Z");
    EXPECT_NE(rpc("Greeter hello {\"name\":\"Bo\"}\n").find("Hello, Bo!"), std::string::npos);

    // Killed idle workers, each logged once whether its closed channel or its exit is seen first.
    int killed = pid;
    for (int round = 0; round < 6; ++round) {
        ::kill(killed, SIGKILL);
        const std::string line = "PHP worker ended without being asked | pid=" + std::to_string(killed) + " | signal=9";
        EXPECT_TRUE(
            Vorn::Test::waitFor([&] { return host.out().find(line) != std::string::npos; }, std::chrono::seconds(10)))
            << host.out();
        const std::string next = rpc("Greeter hello {\"name\":\"Cy\"}\n");
        const size_t found = next.find(R"("pid":)");
        ASSERT_NE(found, std::string::npos) << next;
        killed = std::stoi(next.substr(found + 6));
    }
    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

/// True while the process exists and is no zombie.
bool processRuns(int pid)
{
    const std::string stat = Vorn::Test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(PhpBootTest, WhatPhpServicesLeaveBehindIsReapedOrEndsWithTheHost)
{
    addHostilePlugin();
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    // One shell starts them all: a shell for each took a loaded machine longer than the 30 s a reply
    // is waited for.
    const std::string orphans = rpc("Hostile orphans {\"count\":30}\n");
    ASSERT_NE(orphans.find(R"({"result":0,"data":30})"), std::string::npos) << orphans;
    // The host adopted the sleeps: once they have ended none of them is left, not even as a zombie.
    const auto sleepsLeft = [&] {
        int left = 0;
        for (const int child : Vorn::Test::childProcesses(host.pid())) {
            left += Vorn::Test::readFile("/proc/" + std::to_string(child) + "/comm") == "sleep\n" ? 1 : 0;
        }
        return left;
    };
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return sleepsLeft() == 0; }, std::chrono::seconds(20)))
        << sleepsLeft() << " sleeps left, zombies: " << Vorn::Test::childProcesses(host.pid(), true).size();
    EXPECT_NE(rpc("Hostile hello {}\n").find(R"({"result":0,"data":"hello"})"), std::string::npos);

    // A worker leads a session of its own: what it starts cannot hide in the host's process group,
    // whose zombies the host leaves to their waiters.
    const fs::path joined = dir() / "joined";
    ASSERT_NE(rpc("Hostile joinHostGroup {\"file\":\"" + joined.string() + "\"}\n").find(R"({"result":0,)"),
              std::string::npos);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return !Vorn::Test::readFile(joined).empty(); }, std::chrono::seconds(10)));
    const std::string join = Vorn::Test::readFile(joined);
    EXPECT_EQ(join.rfind("refused ", 0), 0u) << join;
    const int joiner = std::stoi(join.substr(join.find(' ') + 1));
    EXPECT_TRUE(
        Vorn::Test::waitFor([&] { return !fs::exists("/proc/" + std::to_string(joiner)); }, std::chrono::seconds(10)))
        << join << " left as a zombie";

    // A program in a session of its own ends with the host.
    const fs::path detachedPid = dir() / "detached.pid";
    ASSERT_NE(rpc("Hostile detach {\"file\":\"" + detachedPid.string() + "\"}\n").find(R"({"result":0,)"),
              std::string::npos);
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return !Vorn::Test::readFile(detachedPid).empty(); }, std::chrono::seconds(10)));
    const int detached = std::stoi(Vorn::Test::readFile(detachedPid));
    EXPECT_TRUE(processRuns(detached));
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return !processRuns(detached); }, std::chrono::seconds(5)));
    ::kill(detached, SIGKILL); // not left behind by a failed run
    EXPECT_NE(result.out.find("Programs the host's children left running were ended | count="), std::string::npos)
        << result.out;
}

TEST_F(PhpBootTest, AProcessAServiceLeavesOnItsChannelNeverAnswersAnotherCaller)
{
    // One worker, so that every call after the service's goes to the channel the process holds.
    m_maxWorkers = 1;
    addHostilePlugin();
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    for (const std::string operation : {"forkThief", "execThief"}) {
        SCOPED_TRACE(operation);
        const std::string reply = rpc("Hostile " + operation + " {}\n");
        const size_t at = reply.find(R"({"result":0,"data":)");
        ASSERT_NE(at, std::string::npos) << reply;
        const int worker = std::stoi(reply.substr(at + 19));
        for (int round = 0; round < 4; ++round) {
            EXPECT_EQ(
                rpc("Hostile hello {}\nHostile hello {}\n"),
                "{\"version\":\"1.0.0\"}\n{\"result\":0,\"data\":\"hello\"}\n{\"result\":0,\"data\":\"hello\"}\n");
        }
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return !fs::exists("/proc/" + std::to_string(worker)); },
                                        std::chrono::seconds(10)));
    }
    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

TEST_F(PhpBootTest, AChannelAServiceHandsToAnOrphanNeverReachesAnotherCaller)
{
    m_maxWorkers = 1;
    addHostilePlugin();
    writeConfig("");
    const fs::path passer = dir() / "passer.py";
    const fs::path gate = dir() / "gate";
    const fs::path log = dir() / "orphan.log";
    Vorn::Test::writeFile(passer, Vorn::Test::kChannelPasser);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    // when the pool looks, the channel waits in the orphan's socket, held by no process
    const std::string reply = rpc("Hostile passThief {\"argv\":[\"" + passer.string() + "\",\"" + gate.string() +
                                  "\",\"" + log.string() + "\"]}\n");
    const size_t at = reply.find(R"({"result":0,"data":)");
    ASSERT_NE(at, std::string::npos) << reply;
    const int worker = std::stoi(reply.substr(at + 19));
    int gateFd = -1;
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        gateFd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return gateFd >= 0;
    }));
    EXPECT_EQ(::write(gateFd, "go", 2), 2);
    ::close(gateFd);
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(rpc("Hostile hello {}\nHostile hello {}\n"),
                  "{\"version\":\"1.0.0\"}\n{\"result\":0,\"data\":\"hello\"}\n{\"result\":0,\"data\":\"hello\"}\n");
    }
    EXPECT_TRUE(
        Vorn::Test::waitFor([&] { return !fs::exists("/proc/" + std::to_string(worker)); }, std::chrono::seconds(10)));
    // the orphan got the channel of a worker already ended: it never sees a request
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return Vorn::Test::readFile(log).find('\n') != std::string::npos; },
                                    std::chrono::seconds(15)));
    const std::string line = Vorn::Test::readFile(log);
    EXPECT_TRUE(std::regex_match(line, std::regex("orphan \\d+ eof\n"))) << line;
    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

TEST_F(PhpBootTest, AWorkerThatCannotServeFailsTheBootWithinSecondsNamingItsCommandLine)
{
    // php without a script file, which would wait for one on its standard input, and a script that
    // prints and never answers: each failed the boot only after the ten minutes of the first
    // call's response time-out, naming neither the setting nor the cause. A command line that runs
    // something else, which ends, fails at once; one that lives without answering, at the response
    // time-out (shortened here: at the shipped 10 minutes it is waited for as a slow start is).
    const fs::path silent = dir() / "silent.php";
    Vorn::Test::writeFile(silent, "<?php\nfwrite(STDERR, \"loading the worker\\n\");\nsleep(600);\n");
    const fs::path other = dir() / "other.php";
    Vorn::Test::writeFile(other, "<?php\necho \"not a worker\\n\";\n");
    const std::string server = "[server]\nport=" + std::to_string(m_rpcPort) + "\n";
    const std::string file = "file=" + configPath().string();
    struct Case {
        std::string name;
        std::string settings;
        std::vector<std::string> errors;
    };
    const std::string noScript = "Application failed to start.\\n\\nError: PHP worker command line names no worker "
                                 "script: set [plugins.php] phpDaemonWorkerParams to the worker script";
    const std::string didNotAnswer =
        "Error adding a plugin | name=PhpServices | error=PHP worker did not answer its first request: its command "
        "line must run the worker script ([plugins.php] phpDaemonWorkerScript and phpDaemonWorkerParams) | ";
    const Case cases[] = {
        {"params left out",
         "phpDaemonWorkerScript=/usr/bin/php\n",
         {noScript, "| command=/usr/bin/php | " + file + " | section=plugins.php | key=phpDaemonWorkerParams |"}},
        {"params empty",
         "phpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\n",
         {noScript, "| command=/usr/bin/php | " + file +
                        " | line=10 | section=plugins.php | key=phpDaemonWorkerParams | value= |"}},
        {"script that runs something else and ends",
         "phpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" + other.string() + "\"\n",
         {didNotAnswer + "command=/usr/bin/php \"" + other.string() + "\" | error=", " | output=not a worker"}},
        {"script that never answers",
         "phpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" + silent.string() + "\"\nresponseTimeout=3s\n",
         {didNotAnswer + "command=/usr/bin/php \"" + silent.string() +
          "\" | error=no answer within 3.000s while the worker ran ([plugins.php] responseTimeout) | "
          "output=loading the worker"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(server + "[plugins.php]\n" + c.settings);
        const auto started = std::chrono::steady_clock::now();
        const auto result = runChild(argv(), {}, {}, std::chrono::seconds(60));
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << c.name << ": the boot failed after " << took << " s\n";
        EXPECT_EQ(result.exitCode, 1) << result.out;
        for (const std::string& error : c.errors) {
            EXPECT_NE(result.out.find(error), std::string::npos) << error << "\n" << result.out;
        }
    }
}

TEST_F(PhpBootTest, AWorkerSlowToStartIsWaitedForAtTheShippedSettings)
{
    // A command line that waits 12 s before php starts (a busy machine, plug-ins slow to load): the
    // first worker's first request waited a fixed 10 s, and the boot failed every time. Only the
    // first start is slow, so that the workers after it do not lengthen the test.
    const fs::path slow = dir() / "slow-php";
    const fs::path started = dir() / "started-once";
    Vorn::Test::writeFile(slow, "#!/bin/sh\nif [ ! -e \"" + started.string() + "\" ]; then : > \"" + started.string() +
                                    "\"; sleep 12; fi\nexec /usr/bin/php \"$@\"\n");
    fs::permissions(slow, fs::perms::owner_all);
    writeConfig("", slow.string());
    ChildProcess host(argv());
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(host, dir() / "data", std::chrono::seconds(180)))
        << host.out() << bootLog();
    EXPECT_TRUE(fs::exists(started));
    EXPECT_NE(rpc("Greeter hello {\"name\":\"Ada\"}\n").find("Hello, Ada!"), std::string::npos);
    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(PhpBootTest, AStopWhileTheBootWaitsForAWorkerEndsTheBootAsAStop)
{
    // A worker command line that takes 120 s before php starts, at the shipped response time-out
    // (10 minutes): in app mode the stop signal killed the host, which recorded no stop and left
    // its PID file; as a service the stop was held until the wait ended, and the service manager
    // was told nothing meanwhile.
    const fs::path slow = dir() / "slow-php";
    Vorn::Test::writeFile(slow, "#!/bin/sh\nsleep 120\nexec /usr/bin/php \"$@\"\n");
    fs::permissions(slow, fs::perms::owner_all);
    const fs::path pidFile = dir() / "data" / "VornPlatform.pid";
    const std::string waits = "Boot waits | for=PHP worker to answer its first request | command=" + slow.string();
    struct Case {
        std::string mode;
        int signal;
    };
    for (const Case& c : {Case{"app", SIGTERM}, Case{"app", SIGINT}, Case{"service", SIGTERM}}) {
        SCOPED_TRACE(c.mode + " " + std::to_string(c.signal));
        fs::remove_all(dir() / "data");
        writeConfig("", slow.string());
        std::optional<Vorn::Test::NotifySocket> notify;
        std::vector<std::string> command = argv();
        std::vector<std::string> env;
        if (c.mode == "service") {
            notify.emplace(dir() / "notify");
            command[1] = "service";
            env.push_back("NOTIFY_SOCKET=" + notify->path());
        }
        // What the host tells the service manager, read as the service manager reads it: at once
        // (a socket nobody reads would hold the host in its next report).
        std::mutex toldMutex;
        std::vector<std::string> told;
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            while (notify && reading) {
                if (std::string message = notify->next(std::chrono::milliseconds(100)); !message.empty()) {
                    const std::lock_guard lock(toldMutex);
                    told.push_back(std::move(message));
                }
            }
        });
        const auto toldSoFar = [&] {
            const std::lock_guard lock(toldMutex);
            return told;
        };
        const auto started = std::chrono::steady_clock::now();
        ChildProcess host(command, env);
        // The wait is logged as it begins; as a service, again 10 s later, and the service manager
        // is told each time that the boot goes on, naming what it waits for.
        const std::size_t records = c.mode == "service" ? 2 : 1;
        const auto recorded = [&] {
            host.out(); // read on, so that the host never waits for its standard output
            std::size_t count = 0;
            const std::string log = bootLog();
            for (std::size_t at = log.find(waits); at != std::string::npos; at = log.find(waits, at + 1)) {
                ++count;
            }
            return count >= records && (!notify || toldSoFar().size() >= records);
        };
        const bool waited = Vorn::Test::waitFor(recorded, std::chrono::seconds(90));
        EXPECT_TRUE(waited) << host.out() << bootLog();
        EXPECT_TRUE(fs::exists(pidFile));
        const std::vector<std::string> booting = toldSoFar();
        for (const std::string& message : booting) {
            EXPECT_EQ(message.rfind("STATUS=Booting: waiting for PHP worker to answer its first request | command=" +
                                        slow.string(),
                                    0),
                      0u)
                << message;
            std::smatch extension;
            ASSERT_TRUE(std::regex_search(message, extension, std::regex(R"(\nEXTEND_TIMEOUT_USEC=(\d+)$)")))
                << message;
            // What the wait has left and a margin: near the 10 minutes, never less than what is left.
            EXPECT_GE(std::stoll(extension[1]), 9LL * 60 * 1000 * 1000) << message;
            EXPECT_LE(std::stoll(extension[1]), 11LL * 60 * 1000 * 1000) << message;
        }
        const auto stopped = std::chrono::steady_clock::now();
        host.signal(c.signal);
        const auto result = host.wait(std::chrono::seconds(120));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        const double boot = std::chrono::duration<double>(stopped - started).count();
        reading = false;
        reader.join();
        std::string said;
        for (std::string message : told) {
            std::replace(message.begin(), message.end(), '\n', ';');
            said += " [" + message + "]";
        }
        std::cout << c.mode << " signal " << c.signal << ": stopped after " << boot << " s of boot, exited " << took
                  << " s later, exit code " << result.exitCode << ", signal " << result.signal << ", PID file "
                  << (fs::exists(pidFile) ? "left" : "removed") << ", told" << said << "\n";
        if (!waited) {
            continue;
        }
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // Within the stop's limits, far from the 10 minutes of the wait.
        EXPECT_LT(took, 30.0);
        EXPECT_FALSE(fs::exists(pidFile));
        const std::string log = bootLog();
        EXPECT_TRUE(VornPlatform::Test::inOrder(log, {waits, "Boot stopped by a stop request | step=Plugins",
                                                      "VornPlatform stopping", "Stopping PHP Daemon",
                                                      "Stopping CrashCheck", "VornPlatform stopped"}))
            << log;
        EXPECT_EQ(log.find("Application failed to start"), std::string::npos) << log;
        if (notify) {
            ASSERT_GE(told.size(), 4u);
            EXPECT_EQ(std::count(told.begin(), told.end(), "READY=1\nSTATUS=Running"), 0);
            EXPECT_EQ(told[booting.size()].rfind("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=", 0), 0u);
            EXPECT_EQ(told.back(), "STATUS=Stopped\nEXIT_STATUS=0");
        }
    }
}

TEST_F(PhpBootTest, AStopWhileAPhpServiceStartsEndsTheBootAsAStop)
{
    // A PHP service whose start takes two minutes (a database that does not answer, say): the stop
    // ended the host by the signal, leaving its PID file.
    const fs::path starting = dir() / "starting";
    addPhpPlugin("slowstart", R"(<?php
declare(strict_types=1);
final class SlowStartService extends Vorn\Platform\Plugin\Service
{
    public function reference(): string { return 'SlowStart'; }
    public function interfaces(): array { return ['Startable2']; }
    public function operations(): array { return ['getServiceConfig', 'startService', 'stopService']; }
    public function getServiceConfig(mixed $params): array { return ['startAfter' => [], 'startBefore' => []]; }
    public function startService(mixed $params): mixed
    {
        file_put_contents(')" + starting.string() +
                                  R"(', 'x');
        sleep(120);
        return null;
    }
    public function stopService(mixed $params): mixed { return null; }
}
$manager->register(new SlowStartService());
)");
    writeConfig("");
    const fs::path pidFile = dir() / "data" / "VornPlatform.pid";
    ChildProcess host(argv());
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            host.out();
            return fs::exists(starting);
        },
        std::chrono::seconds(90)))
        << host.out() << bootLog();
    EXPECT_TRUE(fs::exists(pidFile));
    const auto stopped = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    const auto result = host.wait(std::chrono::seconds(120));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::cout << "stopped while a PHP service starts: exited " << took << " s later, exit code " << result.exitCode
              << ", signal " << result.signal << "\n";
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_LT(took, 30.0);
    EXPECT_FALSE(fs::exists(pidFile));
    // After the boot log's end the records go to the console.
    EXPECT_TRUE(VornPlatform::Test::inOrder(result.out, {"Boot stopped by a stop request | step=Services",
                                                         "VornPlatform stopping", "VornPlatform stopped"}))
        << result.out;
}

TEST_F(PhpBootTest, AStopEndsEveryPhpCallTheBootMakes)
{
    // The broker's start asks a PHP message source for its topics and the start order asks a PHP
    // service for its start configuration, each taking two minutes here (a database that does not
    // answer, say), at the shipped response time-out (10 minutes). The stop waited for the call:
    // 115 s after a stop 6 s into getTopics, as a service with the service manager told nothing of
    // it, and the wait was recorded nowhere an app-mode user looks.
    const fs::path asked = dir() / "asked";
    const auto source = [&](const std::string& interface, const std::string& operations, const std::string& slow) {
        return R"(<?php
declare(strict_types=1);
final class SlowCallService extends Vorn\Platform\Plugin\Service
{
    public function reference(): string { return 'SlowCall'; }
    public function interfaces(): array { return [')" +
               interface + R"(']; }
    public function operations(): array { return [)" +
               operations + R"(]; }
    public function )" +
               slow + R"((mixed $params): array
    {
        file_put_contents(')" +
               asked.string() + R"(', 'x');
        sleep(120);
        return [];
    }
    public function authorize(mixed $params): bool { return true; }
    public function startService(mixed $params): mixed { return null; }
    public function stopService(mixed $params): mixed { return null; }
}
$manager->register(new SlowCallService());
)";
    };
    const std::map<std::string, std::string> plugins = {
        {"getTopics", source("MessagesSource", "'getTopics', 'authorize'", "getTopics")},
        {"getServiceConfig",
         source("Startable2", "'getServiceConfig', 'startService', 'stopService'", "getServiceConfig")}};
    const fs::path pidFile = dir() / "data" / "VornPlatform.pid";
    struct Case {
        std::string operation;
        std::string mode;
    };
    for (const Case& c : {Case{"getTopics", "app"}, Case{"getTopics", "service"}, Case{"getServiceConfig", "app"},
                          Case{"getServiceConfig", "service"}}) {
        SCOPED_TRACE(c.operation + " " + c.mode);
        fs::remove_all(dir() / "data");
        fs::remove(asked);
        m_extraPhpPlugins.clear();
        addPhpPlugin("slow" + c.operation, plugins.at(c.operation));
        writeConfig("");
        std::optional<VornPlatform::Test::ServiceManagerReports> notify;
        std::vector<std::string> command = argv();
        std::vector<std::string> env;
        if (c.mode == "service") {
            notify.emplace(dir() / ("notify-" + c.operation));
            command[1] = "service";
            env.push_back("NOTIFY_SOCKET=" + notify->path());
        }
        ChildProcess host(command, env);
        // The wait is told as it begins: on the console in app mode, to the service manager as a
        // service, with what the wait has left.
        const std::string waits = "PHP worker to answer SlowCall::" + c.operation + " | command=/usr/bin/php";
        const bool waiting = Vorn::Test::waitFor(
            [&] {
                const std::string out = host.out();
                return fs::exists(asked) && (notify ? notify->toldStartingWith("STATUS=Booting: waiting for " + waits)
                                                    : out.find("Boot waits | for=" + waits) != std::string::npos);
            },
            std::chrono::seconds(90));
        ASSERT_TRUE(waiting) << host.out() << (notify ? notify->printed() : "");
        EXPECT_TRUE(fs::exists(pidFile));
        const auto stopped = std::chrono::steady_clock::now();
        host.signal(SIGTERM);
        const auto result = host.wait(std::chrono::seconds(150));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        std::cout << c.operation << " " << c.mode << ": exited " << took << " s after the stop, exit code "
                  << result.exitCode << ", signal " << result.signal << ", PID file "
                  << (fs::exists(pidFile) ? "left" : "removed") << (notify ? ", told" + notify->printed() : "") << "\n";
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // Far from the two minutes of the call.
        EXPECT_LT(took, 30);
        EXPECT_FALSE(fs::exists(pidFile));
        // The boot log has handed over: the console (as a service, the journal) tells why the boot
        // ended; the boot log's shutdown section records the stop.
        EXPECT_TRUE(VornPlatform::Test::inOrder(
            result.out, {"Boot waits | for=" + waits, "Boot step ended by the stop | name=Services | error=",
                         "The boot was stopped while it waited for the " + waits,
                         "Boot stopped by a stop request | step=Services", "VornPlatform stopped"}))
            << result.out;
        const std::string log = Vorn::Test::readBootLogs(dir() / "data");
        EXPECT_TRUE(
            VornPlatform::Test::inOrder(log, {"VornPlatform stopping", "Stopping PHP Daemon", "VornPlatform stopped"}))
            << log;
        EXPECT_EQ(log.find("Application failed to start"), std::string::npos) << log;
        if (notify) {
            const std::vector<std::string> told = notify->told();
            EXPECT_EQ(std::count(told.begin(), told.end(), "READY=1\nSTATUS=Running"), 0);
            const auto stopping = std::find_if(told.begin(), told.end(), [](const std::string& message) {
                return message.rfind("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=", 0) == 0;
            });
            EXPECT_NE(stopping, told.end()) << notify->printed();
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back(), "STATUS=Stopped\nEXIT_STATUS=0");
        }
    }
}

TEST_F(PhpBootTest, AWorkerThatEndsDuringTheBootIsNamedWithItsCommandLineAndWhatItPrinted)
{
    // The first worker slow to start and answering, the next one ending at once: the boot failed
    // with "Error while reading the response from a process", naming neither.
    const fs::path script = dir() / "flaky-php";
    const fs::path started = dir() / "started-once";
    Vorn::Test::writeFile(script, "#!/bin/sh\nif [ ! -e \"" + started.string() + "\" ]; then : > \"" +
                                      started.string() +
                                      "\"; sleep 3; exec /usr/bin/php \"$@\"; fi\n"
                                      "echo 'cannot load extension foo' >&2\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);
    writeConfig("", script.string());
    const auto result = runChild(argv(), {}, {}, std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_TRUE(fs::exists(started));
    const std::string named = "Error adding a plugin | name=PhpServices | error=PHP worker did not answer its list of "
                              "services: its command line must run the worker "
                              "script ([plugins.php] phpDaemonWorkerScript and phpDaemonWorkerParams) | command=" +
                              script.string() + " \"";
    EXPECT_NE(result.out.find(named), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("| output=cannot load extension foo"), std::string::npos) << result.out;
}

TEST_F(PhpBootTest, AWorkerWhoseServiceListCannotBeReadFailsTheBootNamingItsMistake)
{
    // A worker that greets as it should but lists its services in another shape: the boot failed
    // with the reader's "Variant: Invalid operation | operation=Vorn::Variant::size".
    struct Case {
        std::string data; ///< what follows "result":0 in the getServices reply
        std::string error;
    };
    const Case cases[] = {
        {"", R"(PHP worker answered getServices without "data", the list of its services)"},
        {R"(,"data":{"reference":"A","interfaces":[]})",
         R"(PHP worker answered getServices with a "data" that is no array of service records)"},
        {R"(,"data":[{"reference":"A","interfaces":["A"]},{"interfaces":["B"]}])",
         R"(PHP worker answered getServices with a service record without a text "reference" | record=1)"},
        {R"(,"data":[{"reference":"A"}])",
         R"(PHP worker answered getServices with a service record without a text "class" or an array of texts )"
         R"("interfaces" | record=0 | reference=A)"},
        {R"(,"data":[{"reference":"A","interfaces":[{}]}])",
         R"(PHP worker answered getServices with a service record without a text "class" or an array of texts )"
         R"("interfaces" | record=0 | reference=A)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const fs::path worker = dir() / "lister.php";
        Vorn::Test::writeFile(worker, R"PHP(<?php
$channel = fopen('php://fd/' . getenv('VORN_REPLY_FD'), 'r+b');
while (($line = fgets($channel)) !== false) {
    $line = rtrim($line, "\n");
    if ($line === 'stop') { exit(0); }
    [$token, $word] = array_pad(explode(' ', $line, 3), 3, '');
    $text = $word === 'boot' ? '{"result":0}' : ')PHP" +
                                          std::string(R"({"result":0)") + c.data +
                                          R"PHP(}';
    fwrite($channel, "$token " . strlen($text) . "\n" . $text);
}
)PHP");
        writeConfig("", "/usr/bin/php", worker.string());
        const auto result = runChild(argv(), {}, {}, std::chrono::seconds(60));
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_NE(result.out.find("Error adding a plugin | name=PhpServices | error=" + c.error), std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("Variant"), std::string::npos) << result.out;
    }
}

TEST_F(PhpBootTest, AWorkersStandardInputIsNoSocketOfTheHosts)
{
    // Whatever reads it (php looking for a script) or inherits it (a program a service starts)
    // finds nothing of the host's there; requests come on the worker's channel.
    addHostilePlugin();
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    EXPECT_NE(rpc("Hostile stdin {}\n").find(R"({"result":0,"data":"/dev/null"})"), std::string::npos);
    host.signal(SIGINT);
    EXPECT_EQ(host.wait().exitCode, 0);
}

TEST_F(PhpBootTest, FailingPhpCheckEndsTheBoot)
{
    writeConfig("phpCliScript=/bin/false\nphpCliCheckFailureMessage=PHP is not usable");
    const auto result = runChild(argv());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(
        result.out.find("Application failed to start.\\n\\nError: PHP is not usable | error=Process returned with "
                        "non-zero exit code. | exitCode=1 | output="),
        std::string::npos)
        << result.out;
}

TEST_F(PhpBootTest, AMissingPhpBinaryOrWorkerRuntimeNamesWhatToSet)
{
    struct Case {
        std::string workerScript;
        std::string workerPhp;
        std::string error;
        std::vector<std::string> env = {};
    };
    const std::string worker = (fs::path(VORN_PLATFORM_EXE).parent_path() / "php" / "worker.php").string();
    const std::string folderScript = (dir() / "worker.php").string();
    fs::create_directory(folderScript);
    // The folder of the runtime (php/ beside the host) where its worker script belongs.
    const std::string runtimeFolder = (dir() / "php").string();
    fs::create_directory(runtimeFolder);
    // A folder named php is no interpreter, wherever PATH finds it.
    const fs::path shadowing = dir() / "shadowing";
    fs::create_directories(shadowing / "php");
    // A file that is no program (no execute bit), and a loop of links.
    const std::string notExecutable = (dir() / "php-plain").string();
    Vorn::Test::writeFile(notExecutable, "#!/bin/sh\n");
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    const std::string loop = (dir() / "loop").string();
    fs::create_symlink(loop, loop);
    const Case cases[] = {
        {notExecutable, worker,
         "Error: PHP binary is not executable (Permission denied): set [plugins.php] phpDaemonWorkerScript to the "
         "PHP command line interpreter (php-cli), or leave it empty to switch PHP services off | path=" +
             notExecutable},
        {loop, worker,
         "Error: PHP binary cannot be looked at (Too many levels of symbolic links): set [plugins.php] "
         "phpDaemonWorkerScript to the PHP command line interpreter (php-cli), or leave it empty to switch PHP "
         "services off | path=" +
             loop},
        {"/usr/bin/php", loop + "/worker.php",
         "Error: PHP worker runtime is missing: its worker script cannot be looked at (Too many levels of symbolic "
         "links), looked for where [plugins.php] phpDaemonWorkerParams points"},
        {"/usr/bin/php-missing", worker,
         "Error: PHP binary not found: set [plugins.php] phpDaemonWorkerScript to the PHP command line interpreter "
         "(php-cli), or leave it empty to switch PHP services off | path=/usr/bin/php-missing"},
        {"/usr/bin/php", "/nonexistent/php/worker.php",
         "Error: PHP worker runtime is missing: its worker script is looked for where [plugins.php] "
         "phpDaemonWorkerParams points (the build and the install put it in php/ beside the host) | "
         "path=/nonexistent/php/worker.php"},
        // A folder where the file belongs is no more use than nothing.
        {"/usr/bin", worker,
         "Error: PHP binary is a folder: set [plugins.php] phpDaemonWorkerScript to the PHP command line "
         "interpreter (php-cli), or leave it empty to switch PHP services off | path=/usr/bin |"},
        {"/usr/bin/php", folderScript,
         "Error: PHP worker script is a folder: name the worker script itself where [plugins.php] "
         "phpDaemonWorkerParams points (the build and the install put it in php/ beside the host) | path=" +
             folderScript + " |"},
        {"/usr/bin/php", runtimeFolder,
         "Error: PHP worker script is a folder: name the worker script itself where [plugins.php] "
         "phpDaemonWorkerParams points (the build and the install put it in php/ beside the host) | path=" +
             runtimeFolder + " |"},
        {"php",
         worker,
         "Error: PHP binary not found in PATH: set [plugins.php] phpDaemonWorkerScript to the PHP command line "
         "interpreter (php-cli), or leave it empty to switch PHP services off | name=php | PATH=" +
             shadowing.string() + " |",
         {"PATH=" + shadowing.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workerScript + " " + c.workerPhp);
        writeConfig("", c.workerScript, c.workerPhp);
        const auto result = runChild(argv(), c.env);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.out.find("Application failed to start.\\n\\n" + c.error), std::string::npos) << result.out;
    }
}

TEST_F(PhpBootTest, WorkerScriptAndCheckScriptDecideWhetherPhpRuns)
{
    struct Case {
        const char* name;
        std::string workerScript;
        std::string extra;
        bool phpRuns;
        std::vector<std::string> env = {};
    };
    const fs::path shadowing = dir() / "shadowing";
    fs::create_directories(shadowing / "php");
    const Case cases[] = {
        // No worker script: the pool stays idle and the boot goes on without PHP services.
        {"disabled", "", "", false},
        // A check script that does not exist is skipped, not a failed boot.
        {"missing check", "/usr/bin/php", "phpCliScript=" + (dir() / "no-such-check").string(), true},
        // A folder named php earlier in PATH is passed over, as the shell passes it over.
        {"php folder in PATH", "php", "", true, {"PATH=" + shadowing.string() + ":/usr/bin:/bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.extra, c.workerScript);
        fs::remove_all(dir() / "data");
        ChildProcess host(argv(), c.env);
        ASSERT_TRUE(booted(host)) << host.out() << bootLog();
        EXPECT_EQ(bootLog().find("Plugin registered | name=PhpServices") != std::string::npos, c.phpRuns) << bootLog();
        const std::string reply = rpc("Greeter hello {\"name\":\"Ada\"}\n");
        EXPECT_EQ(reply.find("Hello, Ada!") != std::string::npos, c.phpRuns) << reply;
        host.signal(SIGINT);
        const auto result = host.wait();
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    }
}

/// A PHP service answering the requests of an HTTP server handed over by the host: a body of `size`
/// bytes (from the query) written to the response socket as fast as it takes them.
const char* kWebPlugin = R"PHP(<?php
declare(strict_types=1);
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Web'; }
    public function interfaces(): array { return ['Web']; }
    public function operations(): array { return ['handle']; }
    public function handle(mixed $params): int
    {
        parse_str((string)parse_url($params['request']['requestUri'], PHP_URL_QUERY), $query);
        $size = (int)($query['size'] ?? 2);
        $socket = stream_socket_client('unix://' . $params['pipeResponse'], $errno, $error, 5);
        if ($socket === false) {
            throw new RuntimeException("Cannot connect | error=$error");
        }
        fwrite($socket, "HTTP/1.1 200 OK\r\nContent-Length: $size\r\n\r\n");
        $chunk = str_repeat('w', 65536);
        for ($written = 0; $written < $size; $written += $n) {
            $n = @fwrite($socket, substr($chunk, 0, min(65536, $size - $written)));
            if ($n === false || $n === 0) {
                break;
            }
        }
        fclose($socket);
        return $written;
    }
});
)PHP";

/// Clients that each ask for a large reply and read nothing until the file `release` exists:
/// "closed=N" whenever the number of connections the server closed changes, then, reading all,
/// "full=.. cut=.. stuck=..".
const char* kNonReaders = R"PY(
import os, select, socket, sys, time
port, count, size, release = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /big?size={size} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
    socks.append(s)
print("asked", flush=True)
poller = select.poll()
for s in socks:
    poller.register(s, select.POLLRDHUP)
closed, shown = set(), -1
while not os.path.exists(release):
    closed |= {fd for fd, _ in poller.poll(200)}
    if len(closed) != shown:
        shown = len(closed)
        print(f"closed={shown}", flush=True)
full = cut = stuck = 0
for s in socks:
    s.settimeout(15)
    got = 0
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += len(b)
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        stuck += 1
        continue
    if got >= size:
        full += 1
    else:
        cut += 1
print(f"full={full} cut={cut} stuck={stuck}", flush=True)
)PY";

TEST_F(PhpBootTest, ClientsThatNeverReadHoldNoPhpWorker)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's build makes and sends the non-readers' 240 MB of replies so slowly that a normal "
                    "client of the server waited 23-28 s on two cores shared with other tests, and once got a 504: as "
                    "long as the fault's some 50 s is near, so no bound tells them apart there";
#endif
    fs::create_directories(dir() / "web" / "web");
    Vorn::Test::writeFile(dir() / "web" / "web" / "plugin.php", kWebPlugin);
    m_extraPhpPlugins = ":" + (dir() / "web").string();
    m_maxWorkers = 20; // the shipped pool
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const std::string opened =
        rpc(R"(HttpServerManager startServer {"tcpServer":{"name":"PHP web","port":0,"localhostOnly":true},)"
            R"("handler":{"service":"Web","operation":"handle"}})"
            "\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(opened, found, std::regex(R"("port":(\d+))"))) << opened;
    const std::string port = found[1];

    struct Case {
        int clients;
        int size;
        bool allCut; // more than the host holds of a reply: each is cut while the others are served
    };
    // At the shipped settings: more non-readers of a 4 MB reply than PHP workers (and than the
    // server's 50 connection workers); then, of a reply far beyond what the host holds, fewer than the
    // server's part of the workers (its handler runs as the client that started it: a quarter of the
    // pool, 5), which each hold until they are cut.
    for (const Case& c : {Case{60, 4'000'000, false}, Case{4, 32'000'000, true}}) {
        SCOPED_TRACE(c.clients);
        const fs::path release = dir() / ("release-" + std::to_string(c.clients));
        ChildProcess readers({"/usr/bin/python3", "-c", kNonReaders, port, std::to_string(c.clients),
                              std::to_string(c.size), release.string()});
        ASSERT_TRUE(readers.waitForOutput("asked")) << readers.out();
        // A PHP call over RPC and a normal client of the server, again and again while the
        // non-readers stay: each answered within seconds (held by them, a call waited some 50 s).
        std::chrono::steady_clock::duration slowestCall{}, slowestProbe{};
        const auto probing = std::chrono::steady_clock::now();
        const std::string closedAll = "closed=" + std::to_string(c.clients) + "\n";
        while (std::chrono::steady_clock::now() - probing < std::chrono::seconds(15) ||
               (c.allCut && readers.out().find(closedAll) == std::string::npos &&
                std::chrono::steady_clock::now() - probing < std::chrono::seconds(60))) {
            auto started = std::chrono::steady_clock::now();
            // Its own wait for the reply, longer than that of rpc(), so the figure is the wait itself.
            const std::string reply =
                runChild({"/usr/bin/socat", "-t", "90", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                         "Greeter hello {\"name\":\"Ada\"}\n", std::chrono::seconds(120))
                    .out;
            slowestCall = std::max(slowestCall, std::chrono::steady_clock::now() - started);
            EXPECT_NE(reply.find("Hello, Ada!"), std::string::npos) << reply;
            started = std::chrono::steady_clock::now();
            const std::string answer = runChild({"/usr/bin/curl", "-sS", "--max-time", "60", "-w", " %{http_code}",
                                                 "http://127.0.0.1:" + port + "/small?size=5"})
                                           .out;
            slowestProbe = std::max(slowestProbe, std::chrono::steady_clock::now() - started);
            EXPECT_EQ(answer, "wwwww 200");
        }
        const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::cout << "non-readers=" << c.clients << " size=" << c.size << " slowest RPC call=" << ms(slowestCall)
                  << " ms, slowest probe=" << ms(slowestProbe) << " ms\n";
        // The first call waits while the pool makes the non-readers' replies (240 MB: 1-5 s on an
        // idle machine, 21 s once on two cores shared with a CPU load); held by them, it waited
        // some 50 s. That margin is the narrowest this suite keeps: the fault cannot be made slower
        // from here.
        EXPECT_LT(slowestCall, std::chrono::seconds(35));
        EXPECT_LT(slowestProbe, std::chrono::seconds(20));

        // Each non-reader gets its whole reply once it reads, or was cut: none is left hanging.
        Vorn::Test::writeFile(release, "");
        ASSERT_TRUE(readers.waitForOutput("stuck=", std::chrono::seconds(120))) << readers.out();
        std::smatch counts;
        const std::string out = readers.out();
        ASSERT_TRUE(std::regex_search(out, counts, std::regex(R"(full=(\d+) cut=(\d+) stuck=(\d+))"))) << out;
        EXPECT_EQ(std::stoi(counts[3]), 0) << out;
        EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]), c.clients) << out;
        if (c.allCut) {
            EXPECT_EQ(std::stoi(counts[2]), c.clients) << out;
            EXPECT_NE(host.out().find("HTTP client took none of its response for 5s"), std::string::npos) << host.out();
        }
        readers.wait();
    }
    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

/// `Greeter hello` for Ada through `depth` nested `Greeter relay` calls: depth + 1 PHP workers at once.
std::string relayedHello(int depth)
{
    std::string params = R"({"name":"Ada"})";
    std::string operation = "hello";
    for (int n = 0; n < depth; ++n) {
        params = R"({"service":"Greeter","operation":")" + operation + R"(","params":)" + params + "}";
        operation = "relay";
    }
    return "Greeter " + operation + " " + params + "\n";
}

TEST_F(PhpBootTest, AClientsNestedPhpCallsHoldItsPartOfTheWorkersAndOthersAreServed)
{
    m_maxWorkers = 20; // the shipped pool, with its backlog timeout of 10 min
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const auto workersListed = [&] {
        const std::string metrics = rpc("PhpDaemon getMetrics {}\n");
        std::size_t count = 0;
        for (std::size_t at = metrics.find("processId"); at != std::string::npos;
             at = metrics.find("processId", at + 1)) {
            ++count;
        }
        return count;
    };

    // One client relays 21 deep: more calls at once than the whole pool has workers.
    Vorn::Test::writeFile(dir() / "deep.txt", relayedHello(21));
    ChildProcess deep({"/bin/sh", "-c",
                       "exec /usr/bin/socat -t 900 - TCP:127.0.0.1:" + std::to_string(m_rpcPort) + " < " +
                           (dir() / "deep.txt").string()});
    // Answered, or holding every worker (a new pool lists as many as were wanted at once).
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return deep.out().find("\"result\"") != std::string::npos || workersListed() >= 20; },
                            std::chrono::seconds(120)))
        << deep.out();
    // Another client is served meanwhile (held by the relay, it waited the backlog's 10 min).
    const auto asked = std::chrono::steady_clock::now();
    const std::string hello =
        runChild({"/usr/bin/socat", "-t", "90", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                 "Greeter hello {\"name\":\"Bo\"}\n", std::chrono::seconds(120))
            .out;
    EXPECT_NE(hello.find("Hello, Bo!"), std::string::npos) << hello;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
    // The relay is refused where it passes its client's part, at once, naming the part and the bound;
    // each relay on the way says whose failure it passes on.
    ASSERT_TRUE(deep.waitForOutput("\"result\"", std::chrono::seconds(60))) << deep.out();
    const std::vector<std::string> lines = Vorn::explode(deep.out(), "\n");
    ASSERT_GE(lines.size(), 2u) << deep.out();
    const Vorn::Variant refusal = Vorn::Json::parse(lines[1]);
    EXPECT_EQ(static_cast<std::string>(refusal["errRef"]), "invalidOperation") << lines[1];
    EXPECT_EQ(static_cast<std::string>(refusal["service"]), "Greeter");
    EXPECT_EQ(static_cast<std::string>(refusal["operation"]), "relay");
    const std::string message = refusal["errMsg"];
    EXPECT_EQ(message.rfind("The call to Greeter relay failed: The call to Greeter relay failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("Too many PHP workers taken: "), std::string::npos) << message;
    EXPECT_NE(message.find("| workers=5 | maximum=5 | holder=this API client | bound=[plugins.php] maxWorkers=20"),
              std::string::npos)
        << message;
    deep.wait();

    // What the client held came back with its calls: a client nests up to its part, not one more.
    struct Case {
        int depth;
        bool served;
    };
    for (const Case& c : {Case{4, true}, Case{5, false}, Case{4, true}}) {
        SCOPED_TRACE(c.depth);
        const std::string reply = rpc(relayedHello(c.depth));
        EXPECT_EQ(reply.find("Hello, Ada!") != std::string::npos, c.served) << reply;
        EXPECT_EQ(reply.find("holder=this API client") != std::string::npos, !c.served) << reply;
    }

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

/// Server-side connections on `port` whose client has sent at least `bytes`, all read by the host.
int connectionsRead(int port, std::size_t bytes);

/// A PHP service whose calls note their start in a folder, then hold their worker until the lock the
/// test holds on the file "gate" there is let go (waiting on the lock: no polling).
const char* kNappingPlugin = R"PHP(<?php
declare(strict_types=1);
final class NapService extends Vorn\Platform\Plugin\Service
{
    public function reference(): string { return 'Nap'; }
    public function operations(): array { return ['nap']; }
    public function nap(mixed $params): bool
    {
        file_put_contents($params['folder'] . '/' . getmypid(), 'x');
        $gate = fopen($params['folder'] . '/gate', 'r');
        flock($gate, LOCK_SH);
        fclose($gate);
        return true;
    }
}
$manager->register(new NapService());
)PHP";

/// Opens argv[3] connections asking for a nap, waits until as many naps started (files in argv[4]),
/// then opens argv[5] connections each asking for argv[6]; reads the reply of each (after the
/// server's greeting), for 300 s at most.
/// Prints "napping", then "naps=N relays=N results=N last=MS" (answered of each, relays answered
/// with a result, when the last relay was answered, from the naps' answers).
const char* kWedgingClients = R"PY(
import os, select, socket, sys, time
port, naps, folder, relays, ask = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
def open_asking(line):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(line.encode() + b'\n')
    return s
nappers = [open_asking('Nap nap {"folder":"%s"}' % folder) for _ in range(naps)]
while len([name for name in os.listdir(folder) if name != 'gate']) < naps:
    time.sleep(0.02)
print('napping', flush=True)
relayers = [open_asking(ask) for _ in range(relays)]
got = {s: b'' for s in nappers + relayers}
answered = {}
deadline = time.monotonic() + 300
while len(answered) < len(got) and time.monotonic() < deadline:
    ready, _, _ = select.select([s for s in got if s not in answered], [], [], 1)
    for s in ready:
        data = s.recv(65536)
        got[s] += data
        if got[s].count(b'\n') >= 2 or not data:  # the greeting, then the reply
            answered[s] = time.monotonic()
napsEnded = max([answered[s] for s in nappers if s in answered] or [time.monotonic()])
lastRelay = max([answered[s] for s in relayers if s in answered] or [napsEnded])
def reply(s):
    return got[s].split(b'\n')[1] if got[s].count(b'\n') >= 2 else got[s]
results = sum(1 for s in relayers if reply(s).startswith(b'{"result":0'))
print('naps=%d relays=%d results=%d last=%d' % (sum(1 for s in nappers if s in answered),
      sum(1 for s in relayers if s in answered), results, int((lastRelay - napsEnded) * 1000)), flush=True)
for s in relayers:
    if not reply(s).startswith(b'{"result":0'):
        print('refused: %r' % got[s][:300], flush=True)
        break
)PY";

TEST_F(PhpBootTest, PhpWorkersCallingBackAreServedWhileOutsideClientsHoldEveryConnection)
{
    // The shipped PHP settings: 20 PHP workers (the API clients' part 10) with a backlog timeout of
    // 10 min. Of the shipped 50 RPC workers the clients' PHP calls hold 23 at most (10 run, 13 wait);
    // with 13 of them, the 10 running and 3 waiting (of the 4 a quarter allows) hold them all.
    m_maxWorkers = 20;
    m_serverExtra = "maxConnections=13\n";
    addPhpPlugin("nap", kNappingPlugin);
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const fs::path started = dir() / "naps";
    fs::create_directories(started);
    // The naps hold their workers while the test holds the gate's lock (let go as the test ends too).
    struct Gate {
        int fd;
        void open()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        ~Gate() { open(); }
    } gate{::open((started / "gate").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)};
    ASSERT_GE(gate.fd, 0);
    ASSERT_EQ(::flock(gate.fd, LOCK_EX), 0);

    // Ten clients fill the clients' part of the workers; then 50 relays, each of which calls back
    // into the host over RPC once it has a PHP worker. The relays that hold the connections wait for
    // a PHP worker, those holding the workers for a connection: with the call-backs waiting behind
    // outside clients, nobody moved for 10 min.
    ChildProcess clients({"/usr/bin/python3", "-c", kWedgingClients, std::to_string(m_rpcPort), "10", started.string(),
                          "50",
                          R"(Greeter relay {"service":"DataStore","operation":"getKey","params":{"key":"absent"}})"});
    ASSERT_TRUE(clients.waitForOutput("napping", std::chrono::seconds(60))) << clients.out() << host.out();
    // Every RPC worker has taken a connection (the naps' and three relays'), the other relays wait
    // for one: the naps end.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return connectionsRead(m_rpcPort, 20) >= 13; }, std::chrono::seconds(60)))
        << host.out();
    gate.open();
    ASSERT_TRUE(clients.waitForOutput("naps=", std::chrono::seconds(400))) << clients.out();
    const std::string out = clients.out();
    std::cout << out;
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(out, counts, std::regex(R"(naps=(\d+) relays=(\d+) results=(\d+) last=(-?\d+))")))
        << out;
    EXPECT_EQ(std::stoi(counts[1]), 10) << out;
    EXPECT_EQ(std::stoi(counts[2]), 50) << out;
    EXPECT_EQ(std::stoi(counts[3]), 50) << out;
    // Within seconds of the naps' end on an idle machine; wedged, not before 10 min.
    EXPECT_LT(std::chrono::milliseconds(std::stoi(counts[4])), std::chrono::seconds(120)) << out;
    clients.wait();

    // Another client is served after them at once.
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = rpc("DataStore getKey {\"key\":\"absent\"}\n");
    EXPECT_NE(answer.find("{\"result\":0,\"data\":null}\n"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(25));

    host.signal(SIGINT);
    const auto result = host.wait();
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST_F(PhpBootTest, StopGivesALingeringWorkerTheConfiguredTime)
{
    // A PHP plug-in whose worker, told to stop, lingers far longer than the stop may take: its
    // shutdown function sleeps. The pool kills it when the configured time is used up.
    const fs::path marker = dir() / "lingering";
    fs::create_directories(dir() / "php-extra" / "lingerer");
    Vorn::Test::writeFile(dir() / "php-extra" / "lingerer" / "plugin.php",
                          "<?php\ndeclare(strict_types=1);\n"
                          "final class LingererService extends \\Vorn\\Platform\\Plugin\\Service {\n"
                          "  public function reference(): string { return 'Lingerer'; }\n"
                          "  public function operations(): array { return ['ping']; }\n"
                          "  public function interfaces(): array { return ['Lingerer']; }\n"
                          "  public function description(): string { return 'Lingers at exit'; }\n"
                          "  public function ping(mixed $params): int {\n"
                          "    register_shutdown_function(function () { file_put_contents('" +
                              marker.string() +
                              "', 'x'); sleep(120); });\n"
                              "    return 1;\n  }\n"
                              "}\n$manager->register(new LingererService());\n");
    m_extraPhpPlugins = ":" + (dir() / "php-extra").string();
    // 2500 ms are two whole seconds: the lingering worker is killed one second into the pool's
    // stop, before its own stop time-out (5 s) or the default stopTimeout would end it. Those are
    // seconds as well, too close for a bound on this machine's clock: the step's handing of the
    // setting to the pool and the pool's kill at its time are each tested on their own.
    writeConfig("stopTimeout=2500");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const std::string reply = rpc("Lingerer ping {}\n");
    ASSERT_NE(reply.find(R"({"result":0,"data":1})"), std::string::npos) << reply;

    const auto stopping = std::chrono::steady_clock::now();
    host.signal(SIGINT);
    const auto result = host.wait(std::chrono::seconds(90));
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(fs::exists(marker)) << "the worker was not told to stop";
    EXPECT_GE(took, std::chrono::seconds(1));
    std::cout << "the stop with a lingering worker took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

/// Server-side connections on `port` whose client has sent at least `bytes` and whose bytes the host
/// has all read (ss: bytes_received, and a Recv-Q of 0, or 1 for the end of a client that half closed:
/// its FIN counts until the host reads the end).
int connectionsRead(int port, std::size_t bytes)
{
    const std::string table =
        runChild({"/usr/bin/ss", "-tniH", "state", "connected", "( sport = :" + std::to_string(port) + " )"}).out;
    int read = 0;
    std::size_t unread = 1;
    for (const std::string& line : Vorn::explode(table, "\n")) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex("^([A-Z-]+)\\s+(\\d+)\\s"))) { // state, Recv-Q, ...
            const std::size_t queued = std::stoull(match[2].str());
            unread = match[1].str() == "CLOSE-WAIT" && queued > 0 ? queued - 1 : queued;
        } else if (std::regex_search(line, match, std::regex("bytes_received:(\\d+)"))) {
            read += unread == 0 && std::stoull(match[1].str()) >= bytes ? 1 : 0;
        }
    }
    return read;
}

/// A PHP service whose call notes its start in the file `log`, holds its worker until the file `gate`
/// exists (two minutes at most), then notes its end.
const char* kHolderPlugin = R"PHP(<?php
declare(strict_types=1);
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Holder'; }
    public function interfaces(): array { return ['Holder']; }
    public function operations(): array { return ['hold']; }
    public function hold(mixed $params): int
    {
        // Called as an event's handler, its own params come beside the event.
        $params = $params['params'] ?? $params;
        file_put_contents($params['log'], "started\n", FILE_APPEND | LOCK_EX);
        for ($i = 0; $i < 12000 && !file_exists($params['gate']); $i++) {
            usleep(10000);
        }
        file_put_contents($params['log'], "finished\n", FILE_APPEND | LOCK_EX);
        return 1;
    }
});
)PHP";

/// An HTTP handler that never answers: each call notes "started" in the file the query's `log` names,
/// connects to its response socket when the query has `connect` (then notes "connected"; else it
/// connects to none), holds its worker for five minutes, then notes "finished".
const char* kStallingHandlerPlugin = R"PHP(<?php
declare(strict_types=1);
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Stalling'; }
    public function interfaces(): array { return ['Stalling']; }
    public function operations(): array { return ['handle']; }
    public function handle(mixed $params): int
    {
        parse_str((string)parse_url($params['request']['requestUri'], PHP_URL_QUERY), $query);
        file_put_contents($query['log'], "started\n", FILE_APPEND | LOCK_EX);
        if (isset($query['connect'])) {
            $socket = stream_socket_client('unix://' . $params['pipeResponse']);
            file_put_contents($query['log'], "connected\n", FILE_APPEND | LOCK_EX);
        }
        sleep(300);
        file_put_contents($query['log'], "finished\n", FILE_APPEND | LOCK_EX);
        return 1;
    }
});
)PHP";

int PhpBootTest::bootStallingServer(std::optional<ChildProcess>& host, const std::string& limits)
{
    addPhpPlugin("stalling", kStallingHandlerPlugin);
    m_maxWorkers = 20;
    writeConfig("");
    host.emplace(argv());
    if (!booted(*host)) {
        ADD_FAILURE() << "the host did not boot\n" << host->out() << bootLog();
        return 0;
    }
    const int port = startServer("Stalling", limits);
    if (port == 0)
        ADD_FAILURE() << "the server did not start\n" << host->out();
    return port;
}

/// `count` clients at once, each sending one request (argv[3]: "GET" to the path argv[4], or "POST"
/// of the JSON argv[5] to it); each prints "status|body" on a line of its own as it is answered,
/// "closed" when the connection ended without an answer.
const char* kParallelClients = R"PY(
import http.client, sys, threading
port, count, method, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
body = sys.argv[5] if len(sys.argv) > 5 else None
printing = threading.Lock()
def call():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=400)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        line = "%d|%s" % (r.status, r.read().decode(errors="replace"))
    except (http.client.RemoteDisconnected, ConnectionResetError):
        line = "closed"
    except Exception as e:
        line = "failed " + repr(e)
    with printing:
        print(line, flush=True)
threads = [threading.Thread(target=call) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
)PY";

/// How many lines of `text` there are of each kind.
std::map<std::string, int> tally(const std::string& text)
{
    std::map<std::string, int> counts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ++counts[line];
    }
    return counts;
}

int linesOf(const fs::path& file, const std::string& line)
{
    return tally(Vorn::Test::readFile(file))[line];
}

} // namespace

TEST_F(PhpBootTest, AtTheStopCallsWaitingForAWorkerAreNotRunAndNoneStartsFromTheBacklog)
{
    // The shipped pool of 20 workers: 50 clients' calls hold the clients' half of them, 13 more (a
    // quarter of the 50 RPC workers) wait for a place, the other 27 are refused at once. The stop
    // begins while they wait, and the 10 end during it: they would leave their places to those
    // waiting.
    addPhpPlugin("holder", kHolderPlugin);
    m_maxWorkers = 20;
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();

    const fs::path log = dir() / "started";
    const fs::path gate = dir() / "gate";
    const std::string request = "Holder hold {\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}\n";
    std::vector<std::unique_ptr<ChildProcess>> callers;
    for (int i = 0; i < 50; ++i) {
        callers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/socat", "-t", "60", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)},
            std::vector<std::string>{}, request));
    }
    const auto started = [&] { return linesOf(log, "started"); };
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return started() == 10; }, std::chrono::seconds(60))) << started();
    // Every request has been read by the host: 27 refused, each while 13 waited for a place (which
    // none of them gets before the stop).
    const std::string tooMany = R"({"result":1359,"errMsg":"Too many calls waiting for a PHP worker: )";
    const auto refusedSoFar = [&] {
        int count = 0;
        for (const auto& caller : callers) {
            count += caller->out().find(tooMany) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return refusedSoFar() == 27; }, std::chrono::seconds(30)))
        << refusedSoFar() << " refused\n"
        << host.out();

    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForOutput(" stopping | version=")) << host.out();
    Vorn::Test::writeFile(gate, "open");
    const auto result = host.wait(std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.out;

    int done = 0;
    int notRun = 0;
    int refused = 0;
    std::string others;
    for (const auto& caller : callers) {
        const std::string reply = caller->wait(std::chrono::seconds(60)).out;
        if (reply.find(R"({"result":0,"data":1})") != std::string::npos) {
            ++done;
        } else if (reply.find(R"({"result":1359,"errMsg":"The server is stopping: the request was not run",)") !=
                   std::string::npos) {
            ++notRun;
        } else if (reply.find(tooMany) != std::string::npos) {
            ++refused;
        } else {
            others += reply;
        }
    }
    EXPECT_EQ(done, 10) << others;
    EXPECT_EQ(notRun, 13) << others;
    EXPECT_EQ(refused, 27) << others;
    EXPECT_EQ(started() - 10, 0) << "calls started during the stop";
}

TEST_F(PhpBootTest, AtTheStopApiCallsUnderWayOnAWorkerAreGivenUpWithinTheApisLimit)
{
    // The shipped pool of 20 workers and the APIs' stop limit of 10 s. 20 clients' calls that hold
    // a worker for two minutes: 10 run (the clients' half), 5 of them on the debug API, and 10 wait.
    // Each API's stop waited out its limit for those under way ("did not stop in time; its
    // connections are left running").
    writeHoldersConfig();
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const int debugPort = debugApiPort(host);
    ASSERT_NE(debugPort, 0) << host.out();

    const fs::path log = dir() / "started";
    const fs::path gate = dir() / "gate"; // never opened
    const std::string params = "{\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}";
    ChildProcess debugCalls(
        {"/usr/bin/python3", "-c", kParallelClients, std::to_string(debugPort), "5", "POST", "/Holder/hold", params});
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "started") == 5; }, std::chrono::seconds(60)));
    const std::string request = "Holder hold " + params + "\n";
    std::vector<std::unique_ptr<ChildProcess>> callers;
    for (int i = 0; i < 15; ++i) {
        callers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/socat", "-t", "150", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)},
            std::vector<std::string>{}, request));
    }
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "started") == 10; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return connectionsRead(m_rpcPort, request.size()) == 15; },
                                    std::chrono::seconds(30)));

    const auto signalled = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    const auto result = host.wait(std::chrono::seconds(150));
    std::printf("[ measured ] stop with 10 PHP calls under way: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                        .count()));
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.out.find("did not stop in time"), std::string::npos) << result.out;
    EXPECT_EQ(bootLog().find("did not stop in time"), std::string::npos) << bootLog();
    // Every client is answered: the calls waiting as not run, those under way as ended by the stop.
    const std::string ended = R"({"result":1359,"errMsg":"The server is stopping: the call was ended | grace=3000ms",)"
                              R"("errRef":"internalServerError","data":null,"service":"Holder","operation":"hold"})";
    const auto debugged = debugCalls.wait(std::chrono::seconds(150));
    EXPECT_EQ(tally(debugged.out), (std::map<std::string, int>{{"503|" + ended, 5}})) << debugged.out;
    int endedOnRpc = 0;
    int notRun = 0;
    for (const auto& caller : callers) {
        const std::string reply = caller->wait(std::chrono::seconds(150)).out;
        if (reply.find(ended) != std::string::npos) {
            ++endedOnRpc;
        } else {
            EXPECT_NE(reply.find(R"({"result":1359,"errMsg":"The server is stopping: the request was not run",)"),
                      std::string::npos)
                << reply;
            ++notRun;
        }
    }
    EXPECT_EQ(endedOnRpc, 5);
    EXPECT_EQ(notRun, 10);
    EXPECT_EQ(linesOf(log, "finished"), 0);
}

TEST_F(PhpBootTest, OutsideClientsWaitingForAPhpWorkerLeaveTheRpcApiWorkersForOtherCalls)
{
    // The shipped settings: 20 PHP workers (the API clients' part 10), a backlog of 10 min, 50 RPC
    // workers. 60 clients, each a connection of its own, ask a PHP operation that holds its worker
    // for two minutes: 10 run, 13 (a quarter of the RPC workers) wait for a PHP worker, the other 37
    // are refused at once. Before, 40 waited, each inside an RPC worker, with the 10 running holding
    // the rest: another client's call, PHP or not, waited the two minutes with them. The debug HTTP
    // API has a bound of its own: of 14 such requests there, 13 wait and one is refused.
    writeHoldersConfig();
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const int debugPort = debugApiPort(host);
    ASSERT_NE(debugPort, 0) << host.out();

    const fs::path log = dir() / "started";
    const fs::path gate = dir() / "gate";
    const std::string request = "Holder hold {\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}\n";
    std::vector<std::unique_ptr<ChildProcess>> callers;
    for (int i = 0; i < 60; ++i) {
        callers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/socat", "-t", "200", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)},
            std::vector<std::string>{}, request));
    }
    const std::string refusal =
        R"({"result":1359,"errMsg":"Too many calls waiting for a PHP worker: the RPC API keeps three quarters of )"
        R"(its workers for other calls, try again once a PHP call under way has ended | waiting=13 | maximum=13 | )"
        R"x(holder=API clients | bound=[server] maxConnections=50 (a quarter of them may wait)",)x"
        R"("errRef":"invalidOperation","data":null,"service":"Holder","operation":"hold"})";
    const auto refused = [&] {
        int count = 0;
        for (const auto& caller : callers) {
            count += caller->out().find(refusal) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return linesOf(log, "started") == 10 && refused() == 37; }, std::chrono::seconds(60)))
        << linesOf(log, "started") << " started, " << refused() << " refused\n"
        << callers.front()->out() << host.out();

    // Another client's calls of C++ services are answered while the 23 hold their RPC workers; its
    // PHP call is refused at once, as the clients' part of the PHP workers is taken and the bound's
    // calls wait for it.
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* call;
        std::string reply;
    };
    for (const Case& c : {Case{"DataStore getKey {\"key\":\"services.Platform.version\"}\n", R"({"result":0,"data":)"},
                          Case{"Good echo [3]\n", R"({"result":0,"data":)"},
                          Case{"Greeter hello {\"name\":\"Ada\"}\n",
                               R"x({"result":1359,"errMsg":"Too many calls waiting for a PHP worker: )x"}}) {
        const char* call = c.call;
        SCOPED_TRACE(call);
        const auto asked = Clock::now();
        const std::string reply =
            runChild({"/usr/bin/socat", "-t", "60", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {}, call,
                     std::chrono::seconds(90))
                .out;
        const auto took = Clock::now() - asked;
        EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        std::cout << "[ measured ] answered in " << std::chrono::duration<double>(took).count() << " s\n";
        // Answered while every holder still holds its worker; before, only once their two minutes ended.
        EXPECT_EQ(linesOf(log, "finished"), 0);
    }
    EXPECT_EQ(linesOf(log, "started"), 10);

    // An event's handler, a PHP call kept for its attacher, waits on the raiser's RPC worker: it is
    // no call of the raiser's connection, and waits for its attacher's place as before, never refused
    // for the bound (refused, the handler was never called and the raise answered at once).
    const std::string params = "{\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}";
    const std::vector<std::string> rpcClient{"/usr/bin/socat", "-t", "200", "-",
                                             "TCP:127.0.0.1:" + std::to_string(m_rpcPort)};
    ChildProcess attacher(rpcClient, {},
                          R"(PlatformEvents attachEventHandler {"eventName":"Test.held","handler":{"service":"Holder",)"
                          R"("operation":"hold","params":)" +
                              params + "}}\n");
    ASSERT_TRUE(attacher.waitForOutput("\"connectionID\"", std::chrono::seconds(60))) << attacher.out();
    ChildProcess raiser(rpcClient, {}, "PlatformEvents raiseEvent {\"eventName\":\"Test.held\",\"event\":{}}\n");

    ChildProcess debugCalls(
        {"/usr/bin/python3", "-c", kParallelClients, std::to_string(debugPort), "14", "POST", "/Holder/hold", params});
    ASSERT_TRUE(debugCalls.waitForOutput("Too many calls waiting for a PHP worker: the debug HTTP API keeps three "
                                         "quarters of its workers for other calls, try again once a PHP call under "
                                         "way has ended | waiting=13 | maximum=13 | holder=API clients | "
                                         "bound=[server] maxConnections=50 (a quarter of them may wait)",
                                         std::chrono::seconds(60)))
        << debugCalls.out();

    // The calls within the bound are served once the running ones end: none of them was refused.
    Vorn::Test::writeFile(gate, "open");
    int done = 0;
    std::string others;
    for (const auto& caller : callers) {
        if (caller->out().find(refusal) != std::string::npos) {
            continue;
        }
        EXPECT_TRUE(caller->waitForOutput("\"result\"", std::chrono::seconds(120))) << caller->out();
        if (caller->out().find(R"({"result":0,"data":1})") != std::string::npos) {
            ++done;
        } else {
            others += caller->out();
        }
    }
    EXPECT_EQ(done, 23) << others;
    const auto debugged = debugCalls.wait(std::chrono::seconds(120));
    EXPECT_EQ(tally(debugged.out)["200|1"], 13) << debugged.out;
    EXPECT_TRUE(raiser.waitForOutput("{\"result\":0", std::chrono::seconds(120))) << raiser.out();
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "finished") == 37; }, std::chrono::seconds(60)))
        << linesOf(log, "finished") << " finished (the handler's among them)\n"
        << host.out();

    host.signal(SIGINT);
    const auto ended = host.wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

TEST_F(PhpBootTest, WorkersEndingMidRequestFailTheCallAtOnceAndAreLogged)
{
    // Each worker leaves a child holding its channel for two minutes: the caller learns of the
    // worker's end from the end itself (at once), not from the channel closing (far beyond the bounds).
    addHostilePlugin();
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const auto started = std::chrono::steady_clock::now();
    const std::string exited = rpc("Hostile exitLeavingChild {}\n");
    EXPECT_EQ(exited.find(R"("result":0,)"), std::string::npos) << exited;
    EXPECT_NE(exited.find(R"("result":)"), std::string::npos) << exited;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] { return host.out().find("PHP worker ended without being asked | pid=") != std::string::npos; },
        std::chrono::seconds(20)))
        << host.out();
    EXPECT_NE(host.out().find(" | exitCode=7"), std::string::npos) << host.out();

    const fs::path pidFile = dir() / "busy.pid";
    ChildProcess caller({"/usr/bin/socat", "-t", "30", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                        "Hostile hangLeavingChild {\"file\":\"" + pidFile.string() + "\"}\n");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return !Vorn::Test::readFile(pidFile).empty(); }, std::chrono::seconds(10)));
    const int pid = std::stoi(Vorn::Test::readFile(pidFile));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(caller.waitForOutput(R"("result":)", std::chrono::seconds(20))) << caller.out();
    EXPECT_EQ(caller.out().find(R"("result":0,)"), std::string::npos) << caller.out();
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            return host.out().find("PHP worker ended without being asked | pid=" + std::to_string(pid) +
                                   " | signal=9") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << host.out();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    EXPECT_NE(rpc("Hostile hello {}\n").find(R"({"result":0,"data":"hello"})"), std::string::npos);
    host.signal(SIGINT);
    {
        const auto ended = host.wait();
        EXPECT_EQ(ended.exitCode, 0) << "signal " << ended.signal << "\n" << ended.out << ended.err;
    }
}

TEST_F(PhpBootTest, HandOffCallsGivenUpAreWithdrawnFromTheBacklogOrCutAfterTheResponseTimeout)
{
    // At the shipped settings (20 PHP workers, the server's connectTimeout of 5 s and responseTimeout
    // of 30 s): 40 requests to a handler that never connects and takes five minutes. All 40 clients
    // get a 504 after 5 s. Before, the 20 calls behind the running ones stayed in the pool's backlog
    // and ran afterwards, and a call to any PHP service waited for all of them.
    std::optional<ChildProcess> host;
    const int port = bootStallingServer(host);
    ASSERT_NE(port, 0);
    const fs::path log = dir() / "calls";

    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    ChildProcess clients(
        {"/usr/bin/python3", "-c", kParallelClients, std::to_string(port), "40", "GET", "/stall?log=" + log.string()});
    const auto answered = clients.wait(std::chrono::seconds(120));
    const auto allAnswered = Clock::now();
    EXPECT_EQ(tally(answered.out), (std::map<std::string, int>{{"504|", 40}})) << answered.out << answered.err;

    // The running calls are cut 30 s after their 504, and the withdrawn ones never start: a call to
    // another PHP service gets a worker then.
    const std::string reply =
        runChild({"/usr/bin/socat", "-t", "200", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                 "Greeter hello {\"name\":\"Ada\"}\n", std::chrono::seconds(220))
            .out;
    const auto greeted = Clock::now();
    EXPECT_NE(reply.find("Hello, Ada!"), std::string::npos) << reply;
    const auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::cout << "40 clients answered 504 within " << s(allAnswered - asked) << " s; a PHP call made then answered "
              << s(greeted - allAnswered) << " s later; calls started " << linesOf(log, "started") << ", finished "
              << linesOf(log, "finished") << "\n";
    // Held by the stalled calls, it waited at least their five minutes; freed, about 30 s.
    EXPECT_LT(greeted - allAnswered, std::chrono::seconds(150));
    // Counted once the calls had long begun: a worker notes its start when it gets to it, which on
    // a loaded machine may come after the clients' 504s. The handler's calls run as the client that
    // started the server, within its part of the workers: a quarter of them.
    EXPECT_EQ(linesOf(log, "started"), 5);
    EXPECT_EQ(linesOf(log, "finished"), 0);

    host->signal(SIGINT);
    const auto ended = host->wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

TEST_F(PhpBootTest, AtTheStopHandOffsAndDebugCallsWaitingForAWorkerAre503NotRun)
{
    // The clients' half of the shipped pool of 20 workers held by 10 RPC calls; behind them wait 30
    // hand-off requests (the server allows its handler a minute to connect) and 5 calls through the
    // debug HTTP API, all of them API clients' calls.
    addPhpPlugin("holder", kHolderPlugin);
    addPhpPlugin("web", kWebPlugin);
    m_maxWorkers = 20;
    m_serverExtra = "httpEnabled=true\n";
    writeConfig("");
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const int debugPort = debugApiPort(host);
    ASSERT_NE(debugPort, 0) << host.out();
    const int webPort = startServer("Web", R"(,"connectTimeout":60000)");
    ASSERT_NE(webPort, 0) << host.out();

    const fs::path log = dir() / "started";
    const fs::path gate = dir() / "gate";
    const std::string hold = "Holder hold {\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}\n";
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (int i = 0; i < 10; ++i) {
        holders.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/socat", "-t", "120", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)},
            std::vector<std::string>{}, hold));
    }
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "started") == 10; }, std::chrono::seconds(60)));
    ChildProcess handOffs({"/usr/bin/python3", "-c", kParallelClients, std::to_string(webPort), "30", "GET", "/web"});
    ChildProcess debugCalls({"/usr/bin/python3", "-c", kParallelClients, std::to_string(debugPort), "5", "POST",
                             "/Greeter/hello", R"({"name":"Ada"})"});
    // Every request has been read by the host: each waits for a worker.
    ASSERT_TRUE(
        Vorn::Test::waitFor([&] { return connectionsRead(webPort, 40) == 30 && connectionsRead(debugPort, 100) == 5; },
                            std::chrono::seconds(30)))
        << host.out();

    host.signal(SIGTERM);
    ASSERT_TRUE(host.waitForOutput(" stopping | version=")) << host.out();
    Vorn::Test::writeFile(gate, "open");
    const std::string notRun = "The server is stopping: the request was not run";
    const auto handedOff = handOffs.wait(std::chrono::seconds(60));
    EXPECT_EQ(tally(handedOff.out), (std::map<std::string, int>{{"503|" + notRun, 30}})) << handedOff.out;
    const auto debugged = debugCalls.wait(std::chrono::seconds(60));
    EXPECT_EQ(tally(debugged.out),
              (std::map<std::string, int>{{R"(503|{"result":1359,"errMsg":")" + notRun +
                                               R"(","errRef":"internalServerError","data":null,"service":"Greeter",)"
                                               R"("operation":"hello"})",
                                           5}}))
        << debugged.out;
    const auto ended = host.wait(std::chrono::seconds(120));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

namespace {

/// `count` clients of the RPC API ("rpc") or the debug HTTP API ("http") at port argv[1], each asking
/// the call "service operation params" (argv[4]) and reading nothing, then, once the file argv[5]
/// exists, resetting its connection (SO_LINGER 0); prints "reset" when all have.
const char* kResettingCallers = R"PY(
import os, socket, struct, sys, time
port, count, api, call, leave = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
service, operation, params = call.split(" ", 2)
clients = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if api == "rpc":
        s.sendall((call + "\n").encode())
    else:
        s.sendall((f"POST /{service}/{operation} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(params)}\r\n\r\n{params}").encode())
    clients.append(s)
while not os.path.exists(leave):
    time.sleep(0.05)
for s in clients:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print("reset", flush=True)
)PY";

/// The sockets `pid` holds that the kernel lists in none of its tables: TCP ones whose peer has reset
/// them (and ones of kinds not looked at, which stay as they are).
int unlistedSockets(int pid)
{
    std::set<std::string> listed;
    // The inode's column: the tenth of the TCP and UDP tables, the seventh of the Unix one.
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::size_t>>{
             {"tcp", 9}, {"tcp6", 9}, {"udp", 9}, {"udp6", 9}, {"unix", 6}}) {
        std::istringstream lines(Vorn::Test::readFile("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (std::size_t n = 0; n <= column && fields >> field; ++n) {
            }
            listed.insert(field);
        }
    }
    int unlisted = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code unread;
        const std::string target = fs::read_symlink(it->path(), unread).string();
        std::smatch inode;
        if (std::regex_match(target, inode, std::regex(R"(socket:\[(\d+)\])")) && listed.count(inode[1]) == 0) {
            ++unlisted;
        }
    }
    return unlisted;
}

} // namespace

TEST_F(PhpBootTest, CallsOfApiClientsThatHaveGoneAreWithdrawnWhileTheyWaitForAWorker)
{
    // At the shipped settings (20 PHP workers, the API clients' half of them 10, a backlog of 10 min):
    // 30 RPC clients and 10 of the debug HTTP API ask a PHP operation that holds its worker until a
    // gate opens, then reset their connections unread. 10 calls run, the other 30 wait for a place:
    // those are withdrawn once their clients are seen gone, while the running ones run on to their
    // end. Before, the waiting calls stayed, all 40 ran once places came free, and a new client's call
    // waited behind them.
    writeHoldersConfig();
    ChildProcess host(argv());
    ASSERT_TRUE(booted(host)) << host.out() << bootLog();
    const int debugPort = debugApiPort(host);
    ASSERT_NE(debugPort, 0) << host.out();

    const fs::path log = dir() / "started";
    const fs::path gate = dir() / "gate";
    const fs::path leave = dir() / "leave";
    const std::string hold = "Holder hold {\"log\":\"" + log.string() + "\",\"gate\":\"" + gate.string() + "\"}";
    const int before = unlistedSockets(host.pid());
    ChildProcess rpcCallers(
        {"/usr/bin/python3", "-c", kResettingCallers, std::to_string(m_rpcPort), "30", "rpc", hold, leave.string()});
    ChildProcess debugCallers(
        {"/usr/bin/python3", "-c", kResettingCallers, std::to_string(debugPort), "10", "http", hold, leave.string()});
    // Every call has reached the host: 10 run, 30 wait for a place.
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            return linesOf(log, "started") == 10 && connectionsRead(m_rpcPort, hold.size()) == 30 &&
                   connectionsRead(debugPort, hold.size()) == 10;
        },
        std::chrono::seconds(60)))
        << linesOf(log, "started") << " started\n"
        << host.out();

    Vorn::Test::writeFile(leave, "");
    ASSERT_TRUE(rpcCallers.waitForOutput("reset")) << rpcCallers.out();
    ASSERT_TRUE(debugCallers.waitForOutput("reset")) << debugCallers.out();
    // The waiting calls are given up and their connections closed; the running ones' stay until their
    // calls end. Before, all 40 stayed.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return unlistedSockets(host.pid()) <= before + 10; }))
        << unlistedSockets(host.pid()) - before << " reset connections held\n"
        << host.out();

    // The running calls end; a new client's call gets a place, and nothing given up has run.
    Vorn::Test::writeFile(gate, "open");
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply =
        runChild({"/usr/bin/socat", "-t", "200", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                 "Greeter hello {\"name\":\"Ada\"}\n", std::chrono::seconds(220))
            .out;
    EXPECT_NE(reply.find("Hello, Ada!"), std::string::npos) << reply;
    std::cout << "a new client's call answered "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
              << " s after the gate opened\n";
    EXPECT_EQ(linesOf(log, "started"), 10);
    // The running calls, whose clients had gone too, were not cut: each ran to its end.
    EXPECT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "finished") == 10; })) << linesOf(log, "finished");

    host.signal(SIGINT);
    const auto ended = host.wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

namespace {

/// `count` clients at once, each sending one GET of the path argv[3] and closing its connection once
/// the file argv[4] exists; prints "left" when all have.
const char* kLeavingClients = R"PY(
import socket, sys
port, count, path, gate = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
clients = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
    clients.append(s)
# The gate is a FIFO: opening it waits until the test opens it to write.
with open(gate) as opened:
    opened.read()
for s in clients:
    s.close()
print("left", flush=True)
)PY";

} // namespace

TEST_F(PhpBootTest, HandOffCallsStillRunningDoNotHoldTheStopAndEveryClientIsAnswered)
{
    // The shipped pool of 20 workers; a server whose handler never connects and takes five minutes,
    // with no limits of its own (connectTimeout and responseTimeout 0): 5 calls run (the part of the
    // client that started the server), 25 wait for a place. The stop took as long as the handler ran
    // (its five minutes), and the clients of the running calls were closed without an answer.
    std::optional<ChildProcess> host;
    const int port = bootStallingServer(host, R"(,"connectTimeout":0,"responseTimeout":0)");
    ASSERT_NE(port, 0);
    const fs::path log = dir() / "calls";
    const std::string path = "/stall?log=" + log.string();
    ChildProcess clients({"/usr/bin/python3", "-c", kParallelClients, std::to_string(port), "30", "GET", path});
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "started") == 5; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return connectionsRead(port, path.size()) == 30; }, std::chrono::seconds(30)))
        << host->out();

    using Clock = std::chrono::steady_clock;
    const auto stopping = Clock::now();
    host->signal(SIGTERM);
    const auto ended = host->wait(std::chrono::seconds(240));
    const auto took = Clock::now() - stopping;
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
    // The stop's own limits add up to about 17 s; the fault took the handler's 300 s. The bound
    // lies far from both, so a loaded runner's slower stop passes and the fault does not.
    EXPECT_LT(took, std::chrono::seconds(150)) << ended.out;
    const auto answered = clients.wait(std::chrono::seconds(60));
    EXPECT_EQ(tally(answered.out),
              (std::map<std::string, int>{{"503|The server is stopping: the request was not run", 25}, {"504|", 5}}))
        << answered.out;
    EXPECT_EQ(linesOf(log, "finished"), 0);
    std::cout << "the stop with 5 hand-off calls running took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(PhpBootTest, AHandOffWhoseClientLeftIsGivenUpAlsoWithoutAConnectLimit)
{
    // connectTimeout 0 (none) and responseTimeout 3 s: 30 clients of a handler that never connects
    // and takes five minutes send their requests and leave. Their calls ran their five minutes, the
    // queued ones after them, and a call to another PHP service waited for all of them. The handler's
    // calls run as the client that started the server: 5 at once, its part of the workers.
    std::optional<ChildProcess> host;
    const int port = bootStallingServer(host, R"(,"connectTimeout":0,"responseTimeout":3000)");
    ASSERT_NE(port, 0);
    const fs::path log = dir() / "calls";
    const fs::path gate = dir() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string path = "/stall?log=" + log.string();
    ChildProcess clients({"/usr/bin/python3", "-c", kLeavingClients, std::to_string(port), "30", path, gate.string()});
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "started") == 5; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return connectionsRead(port, path.size()) == 30; }, std::chrono::seconds(30)))
        << host->out();
    Vorn::Test::writeFile(gate, "open");
    ASSERT_TRUE(clients.waitForOutput("left")) << clients.out();

    using Clock = std::chrono::steady_clock;
    const auto left = Clock::now();
    const std::string reply =
        runChild({"/usr/bin/socat", "-t", "400", "-", "TCP:127.0.0.1:" + std::to_string(m_rpcPort)}, {},
                 "Greeter hello {\"name\":\"Ada\"}\n", std::chrono::seconds(420))
            .out;
    const auto took = Clock::now() - left;
    EXPECT_NE(reply.find("Hello, Ada!"), std::string::npos) << reply;
    // The running calls are cut 3 s after their clients left; held by them, it waited five minutes.
    EXPECT_LT(took, std::chrono::seconds(150));
    EXPECT_EQ(linesOf(log, "started"), 5);
    EXPECT_EQ(linesOf(log, "finished"), 0);
    std::cout << "a PHP call made when 30 clients left answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms later\n";
    host->signal(SIGINT);
    const auto ended = host->wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}

TEST_F(PhpBootTest, AHandOffWhoseClientLeftIsNoticedWhileTheHandlerOwesItsHead)
{
    // A handler that connects and never answers, with no limits of the server's own: clients that
    // leave were not noticed, and their calls held their workers for as long as they ran.
    std::optional<ChildProcess> host;
    const int port = bootStallingServer(host, R"(,"connectTimeout":0,"responseTimeout":0)");
    ASSERT_NE(port, 0);
    const fs::path log = dir() / "calls";
    const fs::path gate = dir() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string path = "/stall?connect=1&log=" + log.string();
    ChildProcess clients({"/usr/bin/python3", "-c", kLeavingClients, std::to_string(port), "2", path, gate.string()});
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return linesOf(log, "connected") == 2; }, std::chrono::seconds(60)));
    Vorn::Test::writeFile(gate, "open");
    ASSERT_TRUE(clients.waitForOutput("left")) << clients.out();
    EXPECT_TRUE(host->waitForOutput("HTTP client left before its request handler answered; the call is given up"))
        << host->out();
    host->signal(SIGINT);
    const auto ended = host->wait(std::chrono::seconds(90));
    EXPECT_EQ(ended.exitCode, 0) << ended.out;
}
