// Whatever one API client of the real host holds at its shipped settings, connected or gone, the
// plug-ins (a C++ plug-in's own calls, a PHP service's own calls back through the RPC API) and
// another client are answered: one table over every bound of what callers open through the bus,
// filled by one client along each route its calls may take: called directly, passed on by a PHP
// service, or made later by a call the host keeps for it (its HTTP server's handler, its
// subscription's callback, its command's callback, its event handler, its task), which runs as the
// client whoever triggers it. Clients that fill the API clients' part together are refused naming
// it, and the plug-ins still are not. The same holds for what clients store in the data store.
#include "support/HostFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Variant.h>
#include <VornPlatform/DataStore/DataStore.h>
#include <VornPlatform/DataStore/DataStoreService.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// A PHP service that makes a call of its own through a new RPC client, as PHP services do.
/// A PHP relay's outcome ("errRef: errMsg") as the call it passed on answered: the relay names the
/// call ("The call to SERVICE OPERATION failed: ..."), which is left out.
std::string relayedOutcome(const std::string& outcome)
{
    const std::size_t at = outcome.find(": The call to ");
    const std::size_t end = at == std::string::npos ? std::string::npos : outcome.find(" failed: ", at);
    return end == std::string::npos ? outcome : outcome.substr(0, at + 2) + outcome.substr(end + 9);
}

const char* kRelayPlugin = R"(<?php
declare(strict_types=1);

$manager->register(new class extends Vorn\Platform\Plugin\Service {
    public function reference(): string { return 'Relay'; }
    public function operations(): array { return ['call']; }
    public function interfaces(): array { return ['Relay']; }
    public function call(mixed $params): mixed
    {
        return (new Vorn\Platform\RpcClient())->call($params['service'], $params['operation'], $params['params']);
    }
});

// The same through one client kept for every call, as a service that calls often does.
$manager->register(new class extends Vorn\Platform\Plugin\Service {
    private static ?Vorn\Platform\RpcClient $client = null;
    public function reference(): string { return 'KeptRelay'; }
    public function operations(): array { return ['call']; }
    public function interfaces(): array { return ['Relay']; }
    public function call(mixed $params): mixed
    {
        self::$client ??= new Vorn\Platform\RpcClient();
        return self::$client->call($params['service'], $params['operation'], $params['params']);
    }
});
)";

using VornPlatform::Test::relayed;

/// One bound: the call that opens one more thing (`n`, a number, tells the things apart; "@pad@" in
/// its params stands for `pad` bytes), the params a plug-in or a bystander calls with (the same
/// unless given), and the refusal's first words.
struct Bound {
    const char* name;
    const char* service;
    const char* operation;
    std::function<std::string(const std::string& n)> params;
    std::function<std::string(const std::string& n)> check;
    size_t pad;
    const char* refused;

    /// The request line of the call that opens thing `n`.
    std::string open(const std::string& n) const
    {
        std::string text = params(n);
        if (const size_t at = text.find("@pad@"); at != std::string::npos)
            text.replace(at, 5, std::string(pad, 'p'));
        return std::string(service) + " " + operation + " " + text;
    }
    std::string checked(const std::string& n) const
    {
        return check ? std::string(service) + " " + operation + " " + check(n) : open(n);
    }
};

std::vector<Bound> bounds()
{
    const auto task = [](const std::string& n, const std::string& params) {
        return R"({"queue":"later","name":"t)" + n +
               R"(","runOperation":{"service":"MessagingClient","operation":"testCallback","params":)" + params +
               R"(},"finishedOperation":null,"options":{"logContext":"c"},"delay":3600000})";
    };
    return {
        {"transactions", "DataStore", "begin", [](const std::string&) { return std::string("{}"); }, nullptr, 0,
         "invalidOperation: Too many transactions are open: commit or roll back some first | transactions="},
        {"event handlers", "PlatformEvents", "attachEventHandler",
         [](const std::string& n) {
             return R"({"eventName":"flood.)" + n + R"(","handler":{"service":"NoSuchService","operation":"x"}})";
         },
         nullptr, 0,
         "invalidOperation: Too many event handlers are attached: detachEventHandler frees one | handlers="},
        // Before the queues: a client's part of the workers is one queue of as many as a queue may have.
        {"queue workers", "TaskQueue", "addQueue",
         [](const std::string& n) { return R"({"name":"w.)" + n + R"(","maxWorkers":10000})"; },
         [](const std::string& n) { return R"({"name":"w.)" + n + R"(","maxWorkers":10})"; }, 0,
         "invalidOperation: Too many workers in task queues made through the bus: removeQueue frees theirs | "
         "workers="},
        {"task queues", "TaskQueue", "addQueue", [](const std::string& n) { return R"({"name":"q.)" + n + "\"}"; },
         nullptr, 0, "invalidOperation: Too many task queues made through the bus: removeQueue frees one | queues="},
        // 4 MiB each: a client's quarter of the 64 MiB takes three.
        {"task bytes", "TaskQueue", "addTask", [task](const std::string& n) { return task(n, "\"@pad@\""); },
         [task](const std::string& n) { return task(n, "null"); }, 4 * 1024 * 1024 - 2,
         "invalidOperation: Too many tasks added through the bus are waiting or running | bytes="},
        {"open commands", "Messages", "sendCommand",
         [](const std::string& n) {
             return R"({"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"nobody)" + n +
                    R"(","params":null,"keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":)"
                    R"("MessagingClient","operation":"testCallback","params":null},"clientAvailableTimeout":86400})";
         },
         nullptr, 0,
         "invalidOperation: Too many commands are open: a command is open until its client finishes it or its time "
         "passes | commands="},
        {"log subsystems", "PlatformLog", "addSubsystem",
         [](const std::string& n) { return R"({"id":)" + n + R"(,"name":"Billing"})"; }, nullptr, 0,
         "invalidOperation: Too many log subsystems have a name: a new name for one already named is taken, an empty "
         "one gives it back | subsystems="},
        {"HTTP servers", "HttpServerManager", "startServer",
         [](const std::string& n) {
             return R"({"tcpServer":{"name":"s)" + n +
                    R"(","port":null,"localhostOnly":true},"handler":{"service":"Web","operation":"handle"}})";
         },
         nullptr, 0, "invalidOperation: Too many HTTP servers are open: stopServer frees one | servers="},
        {"monitors", "ResourceMonitor", "createMonitor",
         [](const std::string&) {
             return std::string(R"({"queue":"platform/services","sampleGatheringPeriod":3600,)"
                                R"("monitorConfig":{"monitorCPU":true,"monitorMemory":false,"monitorDisks":false,)"
                                R"("processes":[],"processGroups":[]}})");
         },
         nullptr, 0,
         "invalidOperation: Too many resource monitors: a monitor ends once its samples go unfetched for the idle "
         "limit | monitors="},
        // All on one broker URL that never answers: each request waits, holding its place of the URL's.
        {"subscriptions of one broker URL", "MessagingClient", "subscribe",
         [](const std::string& n) {
             return R"({"url":"ws://127.0.0.1:1/shared","topic":"t)" + n +
                    R"(","filter":[],"callback":{"service":"MessagingClient","operation":"testCallback"}})";
         },
         nullptr, 0, "invalidOperation: Too many subscriptions and waiting requests for one broker URL | held="},
        {"broker URLs", "MessagingClient", "subscribe",
         [](const std::string& n) {
             return R"({"url":"ws://127.0.0.1:1/)" + n +
                    R"(","topic":"t","filter":[],"callback":{"service":"MessagingClient","operation":"testCallback"}})";
         },
         nullptr, 0,
         "invalidOperation: Too many broker connections are open: a new broker URL is refused until one is no longer "
         "used | connections="},
    };
}

/// The ways a client's call reaches a service: its own call, a PHP service passing it on, and the
/// calls the host keeps for it, which run later (the fixture plug-in's "Kept relay" makes the call).
enum class Route { Direct, PhpRelay, HttpHandler, Subscription, CommandCallback, EventHandler, Task };

const char* routeName(Route route)
{
    switch (route) {
    case Route::Direct:
        return "Direct";
    case Route::PhpRelay:
        return "PhpRelay";
    case Route::HttpHandler:
        return "HttpHandler";
    case Route::Subscription:
        return "Subscription";
    case Route::CommandCallback:
        return "CommandCallback";
    case Route::EventHandler:
        return "EventHandler";
    case Route::Task:
        return "Task";
    }
    return "?";
}

void PrintTo(Route route, std::ostream* out)
{
    *out << routeName(route);
}

/// The kept calls an HTTP request, a message or a raised event runs, whoever sends it: they still
/// run once their client is gone. A command's and a task's run by themselves.
bool runsForOthers(Route route)
{
    return route == Route::HttpHandler || route == Route::Subscription || route == Route::EventHandler;
}

/// What the calls of one filling came to: how many succeeded, and the last one's outcome.
struct Filled {
    int64_t opened = 0;
    std::string outcome = "(none)";
};

using Call = std::function<std::string(const std::string&)>;

/// Commits `key` with a value of `bytes` bytes through `call`, as commitThrough.
std::string storeThrough(const Call& call, const std::string& key, size_t bytes, std::string* tx = nullptr)
{
    return VornPlatform::Test::commitThrough(call, key, std::string(bytes, 's'), tx);
}

/// A copy of the connection to the RPC API on `port` that a child of `host` holds (as a process of the
/// same user may take one from another), or -1.
int takeConnectionOfAChild(int host, int port)
{
    for (const int child : Vorn::Test::childProcesses(host)) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pidfd < 0)
            continue;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ignored)) {
            if (fs::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) != 0)
                continue;
            const int fd =
                static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            if (fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
                ::close(pidfd);
                return fd;
            }
            if (fd >= 0)
                ::close(fd);
        }
        ::close(pidfd);
    }
    return -1;
}

/// The reply lines to `lines` sent at once on the connected socket `fd`.
std::vector<std::string> callOn(int fd, const std::vector<std::string>& lines)
{
    std::string sent;
    for (const auto& line : lines)
        sent += line + "\n";
    for (size_t at = 0; at < sent.size();) {
        const ssize_t written = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
        if (written <= 0)
            return {};
        at += static_cast<size_t>(written);
    }
    std::vector<std::string> replies;
    std::string received;
    char buffer[65536];
    while (replies.size() < lines.size()) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = received.find('\n')) != std::string::npos; received.erase(0, end + 1))
            replies.push_back(received.substr(0, end));
    }
    return replies;
}

class CallerSharesHostTest : public VornPlatform::Test::HostFixture {
protected:
    void SetUp() override
    {
        const fs::path bin = fs::path(VORN_PLATFORM_EXE).parent_path();
        fs::create_directories(dir() / "php-relay" / "relay");
        Vorn::Test::writeFile(dir() / "php-relay" / "relay" / "plugin.php", kRelayPlugin);
        ASSERT_TRUE(boot({"plugin_good", "plugin_messages", "plugin_kept"},
                         "[messages]\nport=" + std::to_string(m_brokerPort) +
                             "\n[plugins.php]\nphpDaemonWorkerScript=/usr/bin/php\nphpDaemonWorkerParams=\"" +
                             (bin / "php" / "worker.php").string() +
                             "\"\n[plugins.php.env]\nVORN_PHP_PLUGINS=" + (dir() / "php-relay").string() + "\n")
                        .booted());
        ASSERT_TRUE(Vorn::Test::waitFor(
            [&] { return VornPlatform::Test::replyOutcome(m_host->call("Messages getMetrics {}")) == "ok"; }));
        ASSERT_EQ(VornPlatform::Test::replyOutcome(m_host->call(R"(TaskQueue addQueue {"name":"later"})")), "ok");
    }

    /// The C++ plug-in's own call, the PHP service's own (asked by the host, not by a client), and a
    /// new client's: each answered.
    void expectAnswered(const Bound& bound, bool anotherClient = true)
    {
        EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", bound.checked(next())))), "ok")
            << "C++ plug-in";
        EXPECT_EQ(VornPlatform::Test::replyOutcome(
                      m_host->call(relayed("Good callOwn", relayed("Relay call", bound.checked(next()))))),
                  "ok")
            << "PHP service";
        if (anotherClient) {
            EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->callAsAnotherClient(bound.checked(next()))), "ok")
                << "another client";
        }
    }

    /// A number no thing opened so far has.
    std::string next() { return std::to_string(++m_last); }

    /// The current client sets up what `route` keeps for it (an HTTP server, a subscription, an event
    /// handler), named after `tag`; nothing for the other routes.
    void setUp(Route route, const std::string& tag)
    {
        std::string reply;
        switch (route) {
        case Route::HttpHandler:
            reply = m_host->call(
                R"(HttpServerManager startServer {"tcpServer":{"name":"kept)" + tag +
                R"(","port":null,"localhostOnly":true},"handler":{"service":"Kept","operation":"relay"}})");
            if (VornPlatform::Test::replyOutcome(reply) == "ok")
                m_serverPort = static_cast<int>(static_cast<int64_t>(Vorn::Json::parse(reply)["data"]["port"]));
            break;
        case Route::Subscription:
            reply = m_host->call(R"(MessagingClient subscribe {"url":"ws://127.0.0.1:)" + std::to_string(m_brokerPort) +
                                 R"(/","topic":"fixture.news","filter":[{"param":"to","op":"=","value":")" + tag +
                                 R"("}],"callback":{"service":"Kept","operation":"relay"}})");
            break;
        case Route::EventHandler:
            reply = m_host->call(R"(PlatformEvents attachEventHandler {"eventName":"kept.)" + tag +
                                 R"(","handler":{"service":"Kept","operation":"relay"}})");
            break;
        default:
            return;
        }
        EXPECT_EQ(VornPlatform::Test::replyOutcome(reply), "ok") << routeName(route);
    }

    /// Has `route` make the call of `bound` up to `most` times (each opening thing number `start`,
    /// the next, ...) until one is refused, for the client that set it up (named `tag`), by way of
    /// the current client (or the test itself, for an HTTP request). A command's or a task's kept
    /// call is set up here, and the current client leaves at once when `thenLeave`.
    Filled fill(Route route, const Bound& bound, const std::string& tag, int64_t start, int64_t most,
                bool thenLeave = false)
    {
        Filled filled;
        if (route == Route::Direct || route == Route::PhpRelay) {
            // Pipelined, a few MiB at a time: once one is refused, those after it are too.
            while (filled.opened < most) {
                std::vector<std::string> lines;
                size_t bytes = 0;
                for (int64_t n = start + filled.opened; n < start + most && lines.size() < 50 && bytes < (8u << 20);
                     ++n) {
                    const std::string line = bound.open(std::to_string(n));
                    lines.push_back(route == Route::Direct ? line : relayed("Relay call", line));
                    bytes += lines.back().size();
                }
                for (const std::string& reply : m_host->callEach(lines)) {
                    filled.outcome = route == Route::Direct ? VornPlatform::Test::replyOutcome(reply)
                                                            : relayedOutcome(VornPlatform::Test::replyOutcome(reply));
                    if (filled.outcome != "ok")
                        return filled;
                    ++filled.opened;
                }
            }
            return filled;
        }
        const std::string key = next();
        const std::string description = Vorn::Json::Object()
                                            .add("key", key)
                                            .add("to", tag)
                                            .add("service", bound.service)
                                            .add("operation", bound.operation)
                                            .add("paramsText", bound.params("@n@"))
                                            .add("start", static_cast<long long>(start))
                                            .add("pad", static_cast<unsigned long long>(bound.pad))
                                            .add("most", static_cast<long long>(most))
                                            .toJson();
        std::function<void()> nudge;
        std::string reply; // of the call that set up a command or task, or triggered an event handler
        switch (route) {
        case Route::HttpHandler: {
            const auto answered = Vorn::Test::runChild({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "/dev/null",
                                                        "-w", "%{http_code}", "--data-binary", description,
                                                        "http://127.0.0.1:" + std::to_string(m_serverPort) + "/"});
            EXPECT_EQ(answered.out, "200") << answered.err;
            break;
        }
        case Route::Subscription:
            // Sent again until one arrives: the subscription may not be confirmed yet. The relay
            // makes the calls of a key once.
            nudge = [&] { m_host->call(R"(Messages send {"topic":"fixture.news","params":)" + description + "}"); };
            break;
        case Route::CommandCallback:
            // Its client never comes: the command ends at the broker's next look at the waiting ones.
            reply = m_host->call(
                R"(Messages sendCommand {"command":{"type":"vorn.releaseClientSpoolingJob","clientId":"nobody.kept)" +
                key +
                R"(","params":null,"keepAliveTimeout":5,"executionTimeout":30},"callback":{"service":"Kept","operation":"relay","params":)" +
                description + R"(},"clientAvailableTimeout":0})");
            break;
        case Route::EventHandler:
            reply = m_host->call(R"(PlatformEvents raiseEvent {"eventName":"kept.)" + tag + R"(","event":)" +
                                 description + "}");
            break;
        case Route::Task:
            reply = m_host->call(R"(TaskQueue addTask {"queue":"later","name":"kept)" + key +
                                 R"(","runOperation":{"service":"Kept","operation":"relay","params":)" + description +
                                 R"(},"finishedOperation":null,"options":{"logContext":"c"}})");
            break;
        default:
            break;
        }
        if (!reply.empty()) {
            EXPECT_EQ(VornPlatform::Test::replyOutcome(reply), "ok") << routeName(route);
        }
        if (thenLeave) {
            EXPECT_TRUE(m_host->reconnect());
        }
        Vorn::Test::waitFor(
            [&] {
                if (nudge)
                    nudge();
                const std::string answer = m_host->call(R"(Kept outcome {"key":")" + key + "\"}");
                const Vorn::Variant data = Vorn::Json::parse(answer)["data"];
                if (data.isNull())
                    return false;
                filled = {static_cast<int64_t>(data["opened"]), static_cast<std::string>(data["outcome"])};
                return true;
            },
            std::chrono::seconds(90), nudge ? std::chrono::milliseconds(200) : std::chrono::milliseconds(20));
        return filled;
    }

    const int m_brokerPort = Vorn::Test::freeTcpPort();
    int m_serverPort = 0; // the latest server the HTTP route started
    int64_t m_last = 100000;
};

/// Each route, with the filling client staying connected and with it gone.
class CallerSharesTableTest : public CallerSharesHostTest,
                              public ::testing::WithParamInterface<std::tuple<Route, bool>> {};

TEST_P(CallerSharesTableTest, OneClientsHoldingsNeverRefuseThePluginsOrAnotherClient)
{
    const auto [route, closes] = GetParam();
    int client = 0;
    for (const Bound& bound : bounds()) {
        SCOPED_TRACE(bound.name);
        // One client takes what it may by the route, and goes (or stays). A kept call that others
        // trigger runs once the client has gone; a command or task may run just before.
        ASSERT_TRUE(m_host->reconnect());
        const std::string tag = std::to_string(++client);
        setUp(route, tag);
        bool gone = false;
        if (closes && runsForOthers(route)) {
            ASSERT_TRUE(m_host->reconnect());
            gone = true;
        }
        const bool leaveAtOnce = closes && !gone && route != Route::Direct && route != Route::PhpRelay;
        const int64_t start = 100000 + client * 10000;
        const Filled filled = fill(route, bound, tag, start, 2000, leaveAtOnce);
        gone = gone || leaveAtOnce;
        EXPECT_GT(filled.opened, 0);
        EXPECT_EQ(filled.outcome.rfind(bound.refused, 0), 0u) << filled.outcome;
        EXPECT_NE(filled.outcome.find(" | holder=this API client"), std::string::npos) << filled.outcome;
        // The filling client's next call by the route is still refused: by itself while it stays,
        // by others through what it left behind once it is gone.
        if (!closes || runsForOthers(route)) {
            const Filled again = fill(route, bound, tag, start + 5000, 1);
            EXPECT_EQ(again.opened, 0);
            EXPECT_NE(again.outcome.find(" | holder=this API client"), std::string::npos) << again.outcome;
        }
        // What the route opened is the filling client's own, not nobody's in particular: the client's
        // own direct call is refused too. The command that carried a command's callback gives its
        // place back once the callback has returned: the client takes that place again first.
        if (!closes && route != Route::Direct) {
            if (route == Route::CommandCallback && std::string(bound.operation) == "sendCommand") {
                int64_t n = start + 6000;
                EXPECT_TRUE(Vorn::Test::waitFor([&] { return fill(Route::Direct, bound, tag, ++n, 1).opened == 1; }));
            }
            const Filled direct = fill(Route::Direct, bound, tag, start + 7000, 1);
            EXPECT_EQ(direct.opened, 0);
            EXPECT_EQ(direct.outcome.rfind(bound.refused, 0), 0u) << direct.outcome;
            EXPECT_NE(direct.outcome.find(" | holder=this API client"), std::string::npos) << direct.outcome;
        }
        if (closes && !gone) {
            ASSERT_TRUE(m_host->reconnect());
        }
        expectAnswered(bound);
        if (route != Route::Direct)
            continue;

        // More clients take the clients' part: the next is refused naming it, the plug-ins are not.
        std::string outcome = filled.outcome;
        for (int more = 0; more < 8 && outcome.find(" | holder=API clients") == std::string::npos; ++more) {
            ASSERT_TRUE(m_host->reconnect());
            outcome = fill(Route::Direct, bound, tag, 100000 + (++client) * 10000, 2000).outcome;
        }
        EXPECT_EQ(outcome.rfind(bound.refused, 0), 0u) << outcome;
        EXPECT_NE(outcome.find(" | holder=API clients"), std::string::npos) << outcome;
        expectAnswered(bound, false);
    }
}

INSTANTIATE_TEST_SUITE_P(RoutesConnectedOrGone, CallerSharesTableTest,
                         ::testing::Combine(::testing::Values(Route::Direct, Route::PhpRelay, Route::HttpHandler,
                                                              Route::Subscription, Route::CommandCallback,
                                                              Route::EventHandler, Route::Task),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Route, bool>>& info) {
                             return std::string(routeName(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "Gone" : "Connected");
                         });

/// Each route the handlers are attached by.
class CallerSharesHandlersTest : public CallerSharesHostTest, public ::testing::WithParamInterface<Route> {};

TEST_P(CallerSharesHandlersTest, HandlersAClientLeftBehindBeginOnItsShareAndTheDocumentedBeginIsAnswered)
{
    // A client attaches what it may as DataStore.change → DataStore begin, by the route, and leaves.
    const Bound beginOnChange{"begin on change",
                              "PlatformEvents",
                              "attachEventHandler",
                              [](const std::string&) {
                                  return std::string(R"({"eventName":"DataStore.change",)"
                                                     R"("handler":{"service":"DataStore","operation":"begin"}})");
                              },
                              nullptr,
                              0,
                              ""};
    const Route route = GetParam();
    setUp(route, "begin");
    const Filled attached = fill(route, beginOnChange, "begin", 0, 2000);
    // Its part of the 1,000, less the route's own handler.
    EXPECT_EQ(attached.opened, route == Route::EventHandler ? 249 : 250) << attached.outcome;
    EXPECT_NE(attached.outcome.find(" | holder=this API client"), std::string::npos) << attached.outcome;
    ASSERT_TRUE(m_host->reconnect());
    // Ordinary commits raise the event: every handler begins a transaction, as its attacher.
    const auto client = [&](const std::string& line) { return m_host->call(line); };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(VornPlatform::Test::commitThrough(client, "ordinary", std::to_string(i)), "ok") << i;
    // The documented way to set the log level, a whole commit: from another client, and from this client
    // through a PHP service (passed on, the calls are this client's own). A begin of the C++ plug-in's
    // own and one of the PHP service's own (asked by the plug-in, not by a client) are answered too.
    EXPECT_EQ(
        VornPlatform::Test::commitThrough([&](const std::string& line) { return m_host->callAsAnotherClient(line); },
                                          "services.PlatformLog.minimalLevel", "4"),
        "ok");
    EXPECT_EQ(VornPlatform::Test::commitThrough(
                  [&](const std::string& line) { return m_host->call(relayed("Relay call", line)); },
                  "services.PlatformLog.minimalLevel", "3"),
              "ok");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", "DataStore begin {}"))), "ok");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(
                  m_host->call(relayed("Good callOwn", relayed("Relay call", "DataStore begin {}")))),
              "ok");
}

TEST_F(CallerSharesHostTest, APluginsCallFromAThreadThatNeverSaidWhomItServesIsAnOutsideClients)
{
    // A plain thread of the C++ plug-in's own, one that never said whom it serves: its calls are one
    // outside client's, nobody in particular, refused at a client's quarter of the transactions (250
    // of the shipped 1,000) naming that part. The same plug-in's thread started as its own is the
    // host's process, and is answered beyond that part.
    const size_t part = VornPlatform::DataStore::TransactionLimits{}.maxOpenTransactions / 4;
    const VornPlatform::Test::Filled untold = VornPlatform::Test::fillUntilRefused(
        [&](size_t) { return m_host->call(relayed("Good callUntold", "DataStore begin {}")); }, part + 1);
    EXPECT_EQ(untold.taken, part);
    EXPECT_NE(untold.refusal.find("Too many transactions are open: commit or roll back some first | transactions=" +
                                  std::to_string(part) + " | maximum=" + std::to_string(part) +
                                  " | holder=a caller that never said whom it serves (one outside client)"),
              std::string::npos)
        << untold.refusal;
    for (size_t i = 0; i < part + 1; ++i)
        ASSERT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("Good callOwn", "DataStore begin {}"))), "ok")
            << i;
}

TEST_F(CallerSharesHostTest, WhatOneClientStoresNeverRefusesThePluginsOrAnotherClient)
{
    using VornPlatform::DataStore::DataStore;
    // A client's part of the store at the shipped settings: a quarter of 128 MiB.
    const int64_t part = DataStore::defaultMaxStoredBytes / 4;
    const size_t value = 4 * 1024 * 1024;
    const int64_t valueEntry = 6 + int64_t(value) + DataStore::entryUpkeepBytes; // key "fill.N"
    const std::string counterKey(4096, 'c');
    const int64_t counterEntry = int64_t(counterKey.size()) + 1 + DataStore::entryUpkeepBytes; // value "1"
    const auto refusal = [&](int64_t held, int64_t asked, int64_t maximum, const std::string& holder) {
        return "invalidOperation: Too many bytes are stored in the data store: a committed deleteKey frees them | "
               "bytes=" +
               std::to_string(held) + " | asked=" + std::to_string(asked) + " | maximum=" + std::to_string(maximum) +
               " | holder=" + holder;
    };
    const Call client = [&](const std::string& line) { return m_host->call(line); };
    const Call plugin = [&](const std::string& line) { return m_host->call(relayed("Good callOwn", line)); };
    const auto incKey = [&](const std::string& key) {
        return VornPlatform::Test::replyOutcome(m_host->call(R"(DataStore incKey {"key":")" + key + "\"}"));
    };
    const Bound small = {
        "stored bytes", "DataStore", "incKey", [](const std::string& n) { return R"({"key":"check.)" + n + "\"}"; },
        nullptr,        0,           ""};

    // Large values, a few commits: the one beyond the part is refused whole, and stays open.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(storeThrough(client, "fill." + std::to_string(i), value), "ok") << i;
    std::string refusedTx;
    EXPECT_EQ(storeThrough(client, "fill.7", value, &refusedTx),
              refusal(7 * valueEntry, valueEntry, part, "this API client"));
    // The rest of the part but room for three keys of increments, which take it.
    const int64_t rest = part - 7 * valueEntry - 3 * counterEntry - 100;
    ASSERT_EQ(storeThrough(client, "fill.8", size_t(rest - 6 - DataStore::entryUpkeepBytes)), "ok");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(incKey(std::to_string(i) + counterKey.substr(1)), "ok") << i;
    const std::string full = refusal(part - 100, counterEntry, part, "this API client");
    EXPECT_EQ(incKey("3" + counterKey.substr(1)), full);
    // Passed on by a PHP service, the client's increment is still its own, the call named.
    const std::string relayedRefusal =
        refusal(part - 100, 7 + 1 + DataStore::entryUpkeepBytes, part, "this API client");
    EXPECT_EQ(
        VornPlatform::Test::replyOutcome(m_host->call(relayed("Relay call", R"(DataStore incKey {"key":"relayed"})"))),
        "invalidOperation: The call to DataStore incKey failed: " +
            relayedRefusal.substr(relayedRefusal.find(": ") + 2));
    expectAnswered(small);

    // A delete gives the room back: the refused commit goes through once more.
    const std::string deleting = Vorn::Json::parse(m_host->call("DataStore begin {}"))["data"].toJson();
    ASSERT_EQ(m_host->call(R"(DataStore deleteKey {"tx":)" + deleting + R"(,"key":"fill.0"})"), R"({"result":0})");
    ASSERT_EQ(m_host->call(R"(DataStore commit {"tx":)" + deleting + "}"), R"({"result":0})");
    EXPECT_EQ(m_host->call(R"(DataStore commit {"tx":)" + refusedTx + "}"), R"({"result":0})");
    EXPECT_EQ(incKey("3" + counterKey.substr(1)), full);

    // Gone, the client's entries stay its own; the plug-ins and another client are answered.
    ASSERT_TRUE(m_host->reconnect());
    expectAnswered(small);

    // A second client takes the API clients' half, beside the first and the increments of the other
    // clients above; a third is refused naming it, and the plug-ins still store values as large.
    // (Each other client's increment above keeps a key "check.1000NN" and the value "1".)
    const int64_t clients = part - 100 + 2 * (12 + 1 + DataStore::entryUpkeepBytes);
    int stored = 0;
    std::string outcome;
    while ((outcome = storeThrough(client, "more." + std::to_string(stored), value)) == "ok" && stored < 20)
        ++stored;
    EXPECT_EQ(stored, 7);
    EXPECT_EQ(outcome, refusal(clients + 7 * valueEntry, valueEntry, 2 * part, "API clients"));
    ASSERT_TRUE(m_host->reconnect());
    EXPECT_EQ(storeThrough(client, "third", value),
              refusal(clients + 7 * valueEntry, valueEntry - 1, 2 * part, "API clients"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(storeThrough(plugin, "plugin." + std::to_string(i), value), "ok") << i;
    expectAnswered(small, false);
}

INSTANTIATE_TEST_SUITE_P(AttachedBy, CallerSharesHandlersTest,
                         ::testing::Values(Route::Direct, Route::HttpHandler, Route::Subscription,
                                           Route::CommandCallback, Route::EventHandler, Route::Task),
                         [](const ::testing::TestParamInfo<Route>& info) { return routeName(info.param); });

} // namespace

TEST_F(CallerSharesHostTest, AnIdleWorkersConnectionTakenByAnotherProcessCallsAsAClient)
{
    // The PHP service keeps its connection to the RPC API; between requests its worker serves
    // nobody, so whoever calls on that connection then (a process of the same user that took it)
    // is bounded by a client's part, not by the whole.
    ASSERT_EQ(VornPlatform::Test::replyOutcome(m_host->call(relayed("KeptRelay call", "PlatformLog addSubsystem "
                                                                                      R"({"id":5000,"name":"s"})"))),
              "ok");
    const int taken = takeConnectionOfAChild(m_host->process().pid(), m_host->rpcPort);
    ASSERT_GE(taken, 0) << "no worker holds a connection to the RPC API";
    std::vector<std::string> lines;
    for (int n = 0; n < 400; ++n)
        lines.push_back(R"(PlatformLog addSubsystem {"id":)" + std::to_string(6000 + n) + R"(,"name":"taken"})");
    const std::vector<std::string> replies = callOn(taken, lines);
    ::close(taken);
    ASSERT_EQ(replies.size(), lines.size());
    size_t named = 0;
    while (named < replies.size() && VornPlatform::Test::replyOutcome(replies[named]) == "ok")
        ++named;
    EXPECT_LE(named, 250u);
    ASSERT_LT(named, replies.size());
    EXPECT_NE(replies[named].find("holder=a caller that never said whom it serves (one outside client)"),
              std::string::npos)
        << replies[named];
    // What the plug-ins and another client name is theirs all the same.
    EXPECT_EQ(VornPlatform::Test::replyOutcome(
                  m_host->call(relayed("Good callOwn", R"(PlatformLog addSubsystem {"id":7000,"name":"own"})"))),
              "ok");
    EXPECT_EQ(VornPlatform::Test::replyOutcome(
                  m_host->callAsAnotherClient(R"(PlatformLog addSubsystem {"id":7001,"name":"other"})")),
              "ok");
}
