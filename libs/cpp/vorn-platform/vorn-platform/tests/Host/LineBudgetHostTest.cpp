// The API's line budget in the real host at its shipped settings: beside outside clients that sent
// most of a long request line and stopped, as many as it took, a new client's call, a PHP service's
// own large call back and the debug API are answered (at once, or once the stalled lines are cut for
// making no progress), a client whose large line keeps moving is answered in the end, never
// refused for good, and a PHP worker's lines count in the part of the caller it serves.
#include "support/HostFixture.h"
#include "support/LineClient.h"
#include "support/RpcHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kBudgetRefusal = "exceed the memory budget";

/// A PHP service whose own call back through the RPC API is large: it stores `n` bytes in a
/// transaction it then rolls back. "hold" writes the file "gate.N" (N its "id") as it starts, and
/// answers the size of its "pad" once the named pipe "gate" is opened to write.
const char* kBigPlugin = R"(<?php
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Big'; }
    public function operations(): array { return ['store', 'hold']; }
    public function interfaces(): array { return ['Big']; }
    public function hold(mixed $params): mixed
    {
        touch($params['gate'] . '.' . $params['id']);
        // The gate is a named pipe: opening it to read waits until the test opens it to write.
        fclose(fopen($params['gate'], 'r'));
        return strlen($params['pad']);
    }
    public function store(mixed $params): mixed
    {
        $rpc = new Vorn\Platform\RpcClient();
        $tx = $rpc->call('DataStore', 'begin', new stdClass());
        $rpc->call('DataStore', 'setKey', ['tx' => $tx, 'key' => 'big', 'value' => str_repeat('b', $params['n'])]);
        $rpc->call('DataStore', 'rollback', ['tx' => $tx]);
        return $params['n'];
    }
});
)";

class LineBudgetHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        fs::create_directories(m_temp.path() / "php-big" / "big");
        Vorn::Test::writeFile(m_temp.path() / "php-big" / "big" / "plugin.php", kBigPlugin);
        m_host = std::make_unique<VornPlatform::Test::RpcHost>(
            m_temp.path(), VORN_PLATFORM_EXE, std::vector<std::string>{"plugin_good"},
            "httpEnabled=1\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" +
                (bin / "php" / "worker.php").string() +
                "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (m_temp.path() / "php-big").string() + "\n");
        ASSERT_TRUE(m_host->booted()) << m_host->process().out();
        // The host has served calls: its PHP worker is up and has called back.
        ASSERT_EQ(m_host->call(R"(Big store {"n":16})"), R"({"result":0,"data":16})");
    }
    void TearDown() override
    {
        m_stalled.clear();
        if (m_host) {
            const auto result = m_host->stop();
            EXPECT_EQ(result.exitCode, 0) << result.out.substr(0, 4000) << result.err;
        }
    }

    /// Clients that each send 15 MiB of a request line and stop, as many as the budget takes (six
    /// at most): the clients' part of it is full.
    void stallClients()
    {
        const std::string fragment = R"(DataStore getKey {"key":")" + std::string(15 * kMiB, 'k');
        for (int client = 0; client < 6; ++client) {
            auto stalled = std::make_unique<Vorn::Test::LineClient>(m_host->rpcPort);
            ASSERT_TRUE(stalled->readLine().has_value());
            const bool sent = stalled->send(fragment);
            // A refused one is told so (or reset as it still sends): the budget is full.
            if (!sent || stalled->readLine(200ms).has_value()) {
                return;
            }
            m_stalled.push_back(std::move(stalled));
        }
    }

    /// The debug API's status for a call with `body`.
    std::string debugCall(const std::string& body)
    {
        Vorn::Test::writeFile(m_temp.path() / "body.json", body);
        return Vorn::Test::runChild(
                   {"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                    "Content-Type: application/json", "--data-binary", "@" + (m_temp.path() / "body.json").string(),
                    "http://127.0.0.1:" + std::to_string(m_host->debugHttpPort()) + "/DataStore/getKey"})
            .out;
    }

    Vorn::Test::TempDir m_temp;
    std::unique_ptr<VornPlatform::Test::RpcHost> m_host;
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> m_stalled;
};

TEST_F(LineBudgetHostTest, StalledLinesOfClientsNeverDenyANewClientAPhpServiceOrTheDebugApi)
{
    stallClients();
    ASSERT_FALSE(m_stalled.empty());
    // A PHP service's 8 MiB call back (three times that held with its call), a new client's call, a
    // debug client's: each answered, at once or, while the stalled lines' last bytes still arrive on a
    // busy machine, once they have stalled for the limit and are cut. Before, none ever was.
    std::string php;
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        php = m_host->callAsAnotherClient(R"(Big store {"n":8388608})");
        return php == R"({"result":0,"data":8388608})";
    })) << php;
    std::string small;
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        small = VornPlatform::Test::replyOutcome(m_host->callAsAnotherClient(R"(DataStore getKey {"key":"x"})"));
        return small == "ok";
    })) << small;
    std::string status;
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        status = debugCall(R"({"key":"x"})");
        return status == "200";
    })) << status;
}

TEST_F(LineBudgetHostTest, AClientWhoseLargeLineKeepsMovingIsAnsweredWhileOthersStall)
{
    stallClients();
    ASSERT_FALSE(m_stalled.empty());
    // Its 12 MiB do not fit beside the stalled lines: once those have made no progress for the
    // limit they are cut for it; it is never refused for good. Before, every such client was.
    const std::string line = R"(DataStore getKey {"key":")" + std::string(12 * kMiB, 'f') + "\"}\n";
    std::string reply;
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] {
            Vorn::Test::LineClient fast(m_host->rpcPort);
            reply = fast.readLine().has_value() && fast.send(line) ? fast.readLine(60s).value_or("(none)") : "(none)";
            return reply.find(kBudgetRefusal) == std::string::npos && reply != "(none)";
        },
        30s))
        << reply.substr(0, 200);
    EXPECT_EQ(VornPlatform::Test::replyOutcome(reply), "ok") << reply.substr(0, 200);
    // A debug client's 1 MiB body likewise.
    EXPECT_TRUE(
        Vorn::Test::waitFor([&] { return debugCall(R"({"key":")" + std::string(kMiB, 'd') + "\"}") == "200"; }, 30s));
}

TEST_F(LineBudgetHostTest, APhpWorkersLinesCountInThePartOfWhomItServes)
{
    // Clients whose calls run hold the clients' part as full as it gets: a running call is never cut
    // for room, so nothing the stall limit does changes where a line fits.
    const fs::path gate = m_temp.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<std::unique_ptr<Vorn::Test::LineClient>> holders;
    std::string refused;
    for (int client = 0; client < 12 && refused.empty(); ++client) {
        auto holder = std::make_unique<Vorn::Test::LineClient>(m_host->rpcPort);
        ASSERT_TRUE(holder->readLine().has_value());
        const std::string id = std::to_string(client);
        ASSERT_TRUE(holder->send(R"(Big hold {"gate":")" + gate.string() + R"(","id":)" + id + R"(,"pad":")" +
                                 std::string(4 * kMiB, 'h') + "\"}\n"));
        // Its call runs, or its line was refused: the part is full.
        bool running = false;
        ASSERT_TRUE(Vorn::Test::waitFor([&] {
            running = fs::exists(gate.string() + "." + id);
            if (const auto reply = running ? std::nullopt : holder->readLine(10ms)) {
                refused = *reply;
            }
            return running || !refused.empty();
        }));
        if (running) {
            holders.push_back(std::move(holder));
        }
    }
    EXPECT_NE(refused.find(kBudgetRefusal), std::string::npos) << refused.substr(0, 200);
    ASSERT_FALSE(holders.empty());
    const std::string store = R"(Big store {"n":8388608})";
    // Serving the host's own call (a C++ plug-in's, made as its own), a worker's 8 MiB call back is
    // held to the whole alone: answered beside the full part.
    // (On a connection of its own: the test's first one, idle since the start, may be closed for room.)
    const std::string own = m_host->callAsAnotherClient(VornPlatform::Test::relayed("Good callOwn", store));
    EXPECT_EQ(VornPlatform::Test::replyOutcome(own), "ok") << own.substr(0, 300);
    // Serving a client's call, the same call back is that client's, in the clients' part: refused.
    // Before, it took the whole too, and one client's calls passed on by PHP services filled it.
    const std::string passedOn = m_host->callAsAnotherClient(store);
    EXPECT_NE(passedOn.find(kBudgetRefusal), std::string::npos) << passedOn.substr(0, 300);
    // The holders' calls are answered once they may end.
    // Open to write (once a holder waits to read) and kept open: a holder that reaches the gate
    // later passes it at once.
    const int opened = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(opened, 0);
    for (const auto& holder : holders) {
        const auto reply = holder->readLine(60s);
        EXPECT_EQ(reply.value_or("(none)").rfind(R"({"result":0,"data":)", 0), 0u) << reply.value_or("(none)");
    }
    ::close(opened);
}

} // namespace
