// The stop with work of the bus queued, through the real host at its shipped limits: ten thousand
// tasks of a PHP service waiting, retrying and running when SIGTERM comes, and calls waiting on a
// run that never ends.
#include "../Plugins/PluginsTestSupport.h"
#include "support/LineClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

/// A PHP service whose "run" fails every third task and counts its runs in a file, and whose
/// "finish" does nothing.
const char* kWorkPlugin = R"PHP(<?php
declare(strict_types=1);
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Work'; }
    public function interfaces(): array { return ['Work']; }
    public function operations(): array { return ['run', 'finish']; }
    public function run(mixed $params): array
    {
        file_put_contents(getenv('WORK_RUNS'), "run\n", FILE_APPEND | LOCK_EX);
        return ['success' => $params['task']['taskId'] % 3 !== 0];
    }
    public function finish(mixed $params): mixed { return null; }
});
)PHP";

/// The host with the PHP workers at their shipped settings and the PHP service above.
class PhpWorkHost {
public:
    PhpWorkHost() : m_host({}, phpConfig(m_plugins.path())) { Vorn::Test::writeFile(runsFile(), ""); }

    static std::string phpConfig(const fs::path& plugins)
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        fs::create_directories(plugins / "work");
        Vorn::Test::writeFile(plugins / "work" / "plugin.php", kWorkPlugin);
        return "[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" +
               (bin / "php" / "worker.php").string() +
               "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (bin / "php-plugins").string() + ":" + plugins.string() +
               "\nWORK_RUNS=" + (plugins / "runs.txt").string() + "\n";
    }
    fs::path runsFile() const { return m_plugins.path() / "runs.txt"; }
    size_t runs() const
    {
        const std::string text = Vorn::Test::readFile(runsFile());
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    Vorn::Test::TempDir m_plugins;
    VornPlatform::Plugins::Test::PluginHost m_host;
};

/// The whole seconds between the first records holding the texts, from the boot log's time stamps
/// ("YYYY-MM-DD HH:MM:SS" at the start of a record); -1 when one is missing.
long long secondsBetween(const std::string& log, const std::string& first, const std::string& second)
{
    const auto stamp = [&](const std::string& text) -> long long {
        const size_t at = log.find(text);
        if (at == std::string::npos) {
            return -1;
        }
        const size_t lineStart = log.rfind('\n', at) + 1;
        std::smatch match;
        const std::string line = log.substr(lineStart, at - lineStart);
        if (!std::regex_search(line, match, std::regex(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d))"))) {
            return -1;
        }
        return std::stoll(match[1]) * 3600 + std::stoll(match[2]) * 60 + std::stoll(match[3]);
    };
    const long long from = stamp(first);
    const long long to = stamp(second);
    return from < 0 || to < 0 ? -1 : (to - from + 86400) % 86400;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

TEST(TasksStopTest, TenThousandQueuedTasksAreDroppedInOneLineWithinTheStepsLimit)
{
    // Shipped limits: [tasks] stopLimit 10 s, the PHP pool's 20 workers, which take no new call
    // from the start of the stop. Ten thousand tasks over RPC, due over the next minute, retried
    // when they fail (every third does), their run and finish a PHP service's. The stop used to
    // call the finish of each waiting one, thousands of Errors "Task's finish step ended with an error ... the
    // request was not run".
    PhpWorkHost work;
    const auto platform = work.m_host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    constexpr int workers = 8;
    ASSERT_NE(work.m_host.rpc(R"(TaskQueue addQueue {"name":"bus","maxWorkers":)" + std::to_string(workers) + "}\n")
                  .find("\"result\":0"),
              std::string::npos);
    // In ten connections of a thousand, each well inside the client's minute on a slow machine.
    constexpr int tasks = 10000;
    constexpr int perConnection = 1000;
    for (int first = 0; first < tasks; first += perConnection) {
        std::string requests;
        for (int i = first; i < first + perConnection; ++i) {
            requests += R"(TaskQueue addTask {"queue":"bus","name":"job )" + std::to_string(i) +
                        R"(","runOperation":{"service":"Work","operation":"run","params":{}},)"
                        R"("finishedOperation":{"service":"Work","operation":"finish","params":{}},)"
                        R"("options":{"retryCount":5,"retryMinBackoff":1000},"delay":)" +
                        std::to_string(i * 6) + "}\n";
        }
        const std::string replies = work.m_host.rpc(requests);
        ASSERT_EQ(occurrences(replies, R"("existingTask":false)"), static_cast<size_t>(perConnection))
            << replies.substr(0, 2000);
    }
    // Some have run, and a third of those failed and wait for their retry.
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return work.runs() >= 200; }));

    const auto [result, took, log] = work.m_host.stop(*platform, SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const size_t finishErrors = occurrences(log, "Task's finish step ended with an error");
    const long long step = secondsBetween(log, "Stopping Tasks", "Stopping ServiceDiscovery");
    std::smatch dropped;
    const bool counted =
        std::regex_search(log, dropped, std::regex(R"(Tasks waiting at stop were cancelled \| count=(\d+))"));
    std::printf("[ measured ] Tasks step %lld s (whole seconds), whole stop %lld ms, finish errors %zu, %s\n", step,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                finishErrors, counted ? dropped[0].str().c_str() : "no count line");
    // One line counts what waited; only the finishes of the runs under way at the stop still call
    // the PHP service, and only they could meet a worker being replaced.
    ASSERT_TRUE(counted) << log.substr(log.find("stopping | version"), 5000);
    EXPECT_GE(std::stoi(dropped[1]), 1000);
    EXPECT_EQ(occurrences(log, "Tasks waiting at stop were cancelled"), 1u);
    EXPECT_LE(finishErrors, static_cast<size_t>(workers)) << log.substr(log.find("stopping | version"), 5000);
    // Within its limit of 10 s (the log's stamps count whole seconds).
    EXPECT_GE(step, 0) << log;
    EXPECT_LE(step, 11) << log.substr(log.find("stopping | version"), 5000);
    EXPECT_EQ(log.find("Tasks still running at stop"), std::string::npos)
        << log.substr(log.find("stopping | version"), 5000);

    // Tasks live in memory only: after a restart none comes back, nor the queue made for them.
    const size_t ranBefore = work.runs();
    const auto restarted = work.m_host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*restarted)) << restarted->out();
    const std::string info = work.m_host.rpc("TaskQueue queueExists {\"name\":\"bus\"}\nTaskQueue getInfo {}\n");
    EXPECT_NE(info.find(R"({"result":0,"data":{"exists":false}})"), std::string::npos) << info;
    EXPECT_EQ(info.find("job "), std::string::npos) << info;
    work.m_host.stop(*restarted);
    EXPECT_EQ(work.runs(), ranBefore);
}

TEST(TasksStopTest, CallsWaitingOnAHungRunAreToldTheStopAndHoldNoConnection)
{
    // Shipped limits ([server] stopLimit 10 s). A run that sleeps ten minutes; one client asks to
    // cancel it and leaves, another asks to remove its queue and waits. Both calls wait for the run:
    // the API's stop used to wait its whole 10 s for them ("did not stop in time").
    VornPlatform::Plugins::Test::PluginHost host({"plugin_good"});
    const auto platform = host.start();
    ASSERT_TRUE(VornPlatform::Test::waitUntilListening(*platform)) << platform->out();
    ASSERT_NE(host.rpc(std::string(R"(TaskQueue addQueue {"name":"bus"})") + "\n").find("\"result\":0"),
              std::string::npos);
    const std::string added =
        host.rpc(R"(TaskQueue addTask {"queue":"bus","name":"hung","finishedOperation":null,"options":{},)"
                 R"("runOperation":{"service":"Good","operation":"sleep","params":{"ms":600000}}})"
                 "\n");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(added, id, std::regex(R"("id":(\d+))"))) << added;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return fs::exists(host.markers() / "plugin_good.sleeping"); }));
    {
        Vorn::Test::LineClient leaving(host.rpcPort);
        ASSERT_TRUE(leaving.readLine().has_value());
        ASSERT_TRUE(leaving.send("TaskQueue cancelTask {\"taskID\":" + id[1].str() + "}\n"));
        // Asked to cancel: the run is cancelling (4), and the call waits for it.
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            return host.rpc("TaskQueue getTaskRunInfo {\"taskID\":" + id[1].str() + "}\n").find("\"state\":4") !=
                   std::string::npos;
        }));
    }
    Vorn::Test::LineClient waiting(host.rpcPort);
    ASSERT_TRUE(waiting.readLine().has_value());
    ASSERT_TRUE(waiting.send(std::string(R"(TaskQueue removeQueue {"name":"bus"})") + "\n"));
    // Being removed, the queue takes no more tasks; the call waits for the run.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return host.rpc(std::string(R"(TaskQueue addTask {"queue":"bus","name":"late","finishedOperation":null,)") +
                        R"("options":{},"runOperation":{"service":"Good","operation":"echo","params":{}}})" + "\n")
                   .find("Queue is not running") != std::string::npos;
    }));

    const auto signalled = std::chrono::steady_clock::now();
    platform->signal(SIGTERM);
    const std::string told = waiting.readLine(std::chrono::seconds(60)).value_or("(closed)");
    const auto toldAfter = std::chrono::steady_clock::now() - signalled;
    const auto result = platform->wait(std::chrono::seconds(120));
    const std::string log = Vorn::Test::readBootLogs(host.dataPath());
    std::printf("[ measured ] the waiting client told after %lld ms, API step %lld s (whole seconds)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(toldAfter).count()),
                secondsBetween(log, "Stopping API", "Stopping Tasks"));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(told, R"({"result":1359,"errMsg":"The platform is stopping: the queue was asked to go and still runs )"
                    R"(| name=bus","errRef":"internalServerError","data":null,"service":"TaskQueue",)"
                    R"("operation":"removeQueue"})");
    EXPECT_EQ(log.find("did not stop in time"), std::string::npos) << log.substr(log.find("stopping | version"));
    // The run itself is the Tasks step's to wait for, up to its own limit.
    EXPECT_NE(log.find("Tasks still running at stop"), std::string::npos) << log.substr(log.find("stopping | version"));
}

} // namespace
