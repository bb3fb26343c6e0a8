// The metrics sender against a receiver on the library's own HTTP server, with a hand-moved clock.
#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/RawPeerServer.h"
#include "support/TaskEngineParts.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/DateTime.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/IO/StringStream.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerLambda.h>
#include <Vorn/Net/HttpServer/Server.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <VornPlatform/Metrics/Monitor.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepMetrics.h>

using namespace std::chrono_literals;
using VornPlatform::Metrics::Monitor;

namespace {

struct Received {
    std::string contentType;
    Vorn::Variant body;
};

class MetricsMonitorTest : public ::testing::Test, public Vorn::Test::TaskEngineParts<> {
protected:
    void SetUp() override
    {
        engine->start();
        engine->addQueue("platform/services", 4);
        engine->addQueue("web", 2);
        engine->addQueue("web/connections", 4);
    }
    void TearDown() override
    {
        if (monitor) {
            monitor->stop();
        }
        if (receiver) {
            receiver->stop();
        }
        engine->stop();
        pool->stop();
    }

    void startReceiver(int port)
    {
        Vorn::Net::HttpServer::Options options;
        options.name = "Receiver";
        options.port = port;
        options.acceptQueue = "web";
        options.connectionQueue = "web/connections";
        options.timeout = 10s;
        options.handler = std::make_shared<
            Vorn::Net::HttpServer::HandlerLambda<std::function<void(Vorn::Net::HttpServer::Context&)>>>(
            [this](Vorn::Net::HttpServer::Context& ctx) {
                Received r{ctx.request().headers().contentType(), Vorn::Json::parse(ctx.request().body()->toString())};
                {
                    std::lock_guard lock(receivedMutex);
                    received.push_back(r);
                }
                ctx.response().setBody(std::make_shared<Vorn::IO::StringStream>(std::string("ok"), true));
                ctx.sendResponse();
            });
        receiver = std::make_shared<Vorn::Net::HttpServer::Server>(log, engine, options);
        receiver->start();
    }

    std::vector<Received> waitForPosts(size_t count)
    {
        std::vector<Received> seen;
        EXPECT_TRUE(Vorn::Test::waitFor([&] {
            std::lock_guard lock(receivedMutex);
            seen = received;
            return seen.size() >= count;
        }));
        return seen;
    }

    // Starts at 2026-12-12 23:59:58 UTC; each reading of the clock moves it by `step` seconds.
    static std::shared_ptr<Vorn::Test::ManualClock> steppingClock(long long step)
    {
        using namespace std::chrono;
        auto clock = std::make_shared<Vorn::Test::ManualClock>(Vorn::Test::ManualClock::Flow::Stopped,
                                                               sys_days{year(2026) / December / 12} + hours(23) +
                                                                   minutes(59) + seconds(58));
        clock->advanceOnEveryRead(seconds(step));
        return clock;
    }

    void startMonitor(int port, Monitor::Provider provider, std::shared_ptr<Vorn::TimeSource> clock,
                      std::chrono::milliseconds period = 20ms)
    {
        Monitor::Settings settings;
        settings.baseUrl = Vorn::Url("http://127.0.0.1:" + std::to_string(port));
        settings.path = "/metrics";
        settings.period = period;
        monitor = std::make_unique<Monitor>(log, engine, std::move(provider), settings, std::move(clock));
        monitor->start();
    }

    std::shared_ptr<Vorn::Net::HttpServer::Server> receiver;
    std::unique_ptr<Monitor> monitor;
    std::mutex receivedMutex;
    std::vector<Received> received;
};

long long secondsOf(const Vorn::Variant& body)
{
    return Vorn::DateTime::fromIso8601(static_cast<std::string>(body["timestamp"]), std::chrono::minutes(0)) -
           Vorn::DateTime(2026, 12, 12, 23, 59, 58);
}

} // namespace

TEST_F(MetricsMonitorTest, PostsTheDocumentWithUtcTimestamps)
{
    const int port = Vorn::Test::freeTcpPort();
    startReceiver(port);
    startMonitor(
        port, [] { return R"([{"/Platform/log":{"messageCount":3}}])"; }, steppingClock(1));
    const auto posts = waitForPosts(3);
    EXPECT_EQ(posts[0].contentType, "application/json");
    EXPECT_EQ(static_cast<std::string>(posts[0].body["timestamp"]), "2026-12-12T23:59:59Z");
    EXPECT_EQ(static_cast<std::string>(posts[1].body["timestamp"]), "2026-12-13T00:00:00Z");
    EXPECT_EQ(posts[2].body["metrics"].toJson(), R"([{"/Platform/log":{"messageCount":3}}])");
}

TEST_F(MetricsMonitorTest, OutageDoesNotCauseBurst)
{
    const int port = Vorn::Test::freeTcpPort();
    std::atomic<int> runs{0};
    // Each run is ten seconds after the previous one.
    startMonitor(
        port, [&] { return std::to_string(++runs); }, steppingClock(10));
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return runs >= 3; })) << "runs go on while the receiver is down";
    startReceiver(port);
    const auto posts = waitForPosts(3);
    for (size_t i = 1; i < posts.size(); ++i) {
        // A period under a second catches up one second: the run's own, never a burst of past ones.
        EXPECT_EQ(secondsOf(posts[i].body) - secondsOf(posts[i - 1].body), 10);
        EXPECT_EQ(static_cast<int>(posts[i].body["metrics"]), static_cast<int>(posts[i - 1].body["metrics"]) + 1);
    }
    EXPECT_GE(static_cast<int>(posts[0].body["metrics"]), 3);
}

TEST_F(MetricsMonitorTest, ARunOfAShortPeriodTriesAFailedSendOnceASecond)
{
    // A period of a millisecond while the receiver is down: each run tried again and logged its
    // Error, hundreds a second. Each run here moves the clock by 100 ms: ten runs make a second.
    const int port = Vorn::Test::freeTcpPort();
    std::atomic<int> tries{0};
    const auto clock = steppingClock(0);
    clock->advanceOnEveryRead(100ms);
    const auto began = clock->utcNow();
    startMonitor(
        port, [&] { return std::to_string(++tries); }, clock, 1ms);
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return tries >= 5; }));
    // At most one try a clock second (the first after a whole second), however many runs came.
    EXPECT_GE(clock->utcNow() - began, tries - 1);
}

TEST_F(MetricsMonitorTest, OneRequestPerElapsedSecondCatchingUpAtMostOnePeriod)
{
    // Period 2 s; each run comes 5 s after the last (a late run): it sends the newest three seconds
    // (the marks one period and a little can pass), consecutive and with the run's one document,
    // and skips the two before them.
    const int port = Vorn::Test::freeTcpPort();
    startReceiver(port);
    std::atomic<int> runs{0};
    startMonitor(
        port, [&] { return std::to_string(++runs); }, steppingClock(5), 2000ms);
    const auto posts = waitForPosts(6);
    ASSERT_GE(posts.size(), 6u);
    const std::vector<long long> gaps{1, 1, 3, 1, 1};
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(secondsOf(posts[i].body) - secondsOf(posts[i - 1].body), gaps[i - 1]) << i;
        EXPECT_EQ(posts[i].body["metrics"].toJson() == posts[i - 1].body["metrics"].toJson(), gaps[i - 1] == 1) << i;
    }
}

TEST_F(MetricsMonitorTest, RunsThatSlipPastASecondMarkSkipNoSecond)
{
    // At the default period a run comes a little over a second after the last, so now and then two
    // second marks lie between them; here every run finds two. Every second is sent, once, in order.
    const int port = Vorn::Test::freeTcpPort();
    startReceiver(port);
    startMonitor(
        port, [] { return "{}"; }, steppingClock(2), 1000ms);
    const auto posts = waitForPosts(4);
    ASSERT_GE(posts.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(secondsOf(posts[i].body), static_cast<long long>(i) + 1) << i;
    }
}

TEST_F(MetricsMonitorTest, TraceLogIsMaskedButTheBodyIsNot)
{
    log->setMinimalLevel(Vorn::Log::Level::Trace);
    const int port = Vorn::Test::freeTcpPort();
    startReceiver(port);
    startMonitor(
        port, [] { return R"({"password":"secret","clientSecret":"cs","n":1})"; }, steppingClock(1));
    const auto posts = waitForPosts(1);
    EXPECT_EQ(static_cast<std::string>(posts[0].body["metrics"]["password"]), "secret");
    bool logged = false;
    for (const auto& record : log->records()) {
        if (record.message == "Sending metrics") {
            logged = true;
            EXPECT_EQ(record.data, R"({"password":"****","clientSecret":"****","n":1})");
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(MetricsMonitorTest, StopCancelsTheTask)
{
    const int port = Vorn::Test::freeTcpPort();
    startReceiver(port);
    std::atomic<int> runs{0};
    startMonitor(
        port, [&] { return std::to_string(++runs); }, steppingClock(1));
    waitForPosts(1);
    monitor->stop();
    const int after = runs;
    // A probe repeating at the sender's period runs several times: had the sender survived the
    // stop, it would have run in that time as well.
    std::atomic<int> probes{0};
    auto probe = std::make_shared<Vorn::Tasks::Task>(
        "probe", [&](Vorn::Tasks::RunContext&) { return ++probes > 0; }, nullptr);
    probe->setOptions(Vorn::Tasks::TaskOptions().setRepeatAfter(20ms, std::nullopt));
    const int probeId = engine->addTask(probe, "platform/services").id;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return probes >= 5; }));
    engine->cancelTask(probeId);
    EXPECT_EQ(runs.load(), after);
}

TEST_F(MetricsMonitorTest, StopDoesNotWaitForASendInFlight)
{
    // The receiver takes the document and starts its answer, then sends a byte every 20 s until the
    // client hangs up: each renews the receive limit (30 s), so at the default limits only the
    // head's 60 s or the stop end the send.
    Vorn::Test::RawPeerServer receiver(R"PY(
import select
def serve(conn):
    read_head(conn)
    event("request")
    conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: a")
    for _ in range(30):
        if select.select([conn], [], [], 20)[0]:
            return
        conn.sendall(b"a")
)PY");
    startMonitor(
        receiver.port(), [] { return "{}"; }, steppingClock(1));
    ASSERT_TRUE(receiver.waitForEvent("request"));
    const auto started = std::chrono::steady_clock::now();
    monitor->stop();
    // At once; a stop that waited for the send would wait the head's 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    for (const auto& record : log->records()) {
        EXPECT_NE(record.level, Vorn::Log::Level::Error) << record.message << " " << record.data;
    }
}

TEST(BootStepMetricsTest, StartsOnlyWhenEnabledAndConfigured)
{
    Vorn::Test::TempDir dir;
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    Vorn::ServiceLocator locator;
    locator.add<Vorn::Log::ILog>(log);
    struct Case {
        const char* ini;
        const char* error;
    };
    for (const Case& c :
         {Case{"[platform]\n", "no exception"}, Case{"[metricsMonitor]\nenable=false\n", "no exception"},
          Case{
              "[metricsMonitor]\nenable=true\npath=/m\n",
              "Config: node not found | name=baseUrl | file=%dir%/platform.ini | section=metricsMonitor | key=baseUrl"},
          Case{"[metricsMonitor]\nenable=true\nbaseUrl=http://127.0.0.1:9\n",
               "Config: node not found | name=path | file=%dir%/platform.ini | section=metricsMonitor | key=path"}}) {
        SCOPED_TRACE(c.ini);
        Vorn::Test::writeFile(dir / "platform.ini", c.ini);
        VornPlatform::BootStepConfig(locator, {(dir / "platform.ini").string(), false}, dir.path().string() + "/")
            .start();
        VornPlatform::BootStepMetrics step(locator, nullptr);
        std::string error = c.error;
        if (const size_t at = error.find("%dir%"); at != std::string::npos) {
            error.replace(at, 5, dir.path().string());
        }
        EXPECT_EQ(Vorn::Test::messageOf([&] { step.start(); }), error);
        step.stop();
        locator.remove<Vorn::Config::Config>();
    }
    locator.clear();
}
