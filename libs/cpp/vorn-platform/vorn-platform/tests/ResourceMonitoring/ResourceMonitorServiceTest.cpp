// The "ResourceMonitor" service sampling this machine's /proc: monitors, their batches, the
// idle limit, and the end of every monitor at stop.
#include "../DataStore/StoreFixture.h"
#include "support/ServiceOutcome.h"
#include "support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Budget.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/IPlugin.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/Tasks/Task.h>
#include <VornPlatform/ResourceMonitoring/Monitor.h>
#include <VornPlatform/ResourceMonitoring/Service.h>

namespace {

/// The service's plug-in: the bus of the fixture, a locator of its own.
class Holder : public Vorn::Platform::IPlugin {
public:
    // Holds only a reference to the caller, so the caller must outlive the Holder; its locator is
    // a fresh one of its own, empty unless the service adds to it.
    explicit Holder(Vorn::Platform::IServiceCaller& caller) : m_caller(caller) {}
    Vorn::Platform::IServiceCaller& serviceCaller() override { return m_caller; }
    Vorn::ServiceLocator& serviceLocator() override { return m_locator; }
    std::string name() const override { return "holder"; }
    std::string description() const override { return "holder"; }

private:
    Vorn::Platform::IServiceCaller& m_caller;
    Vorn::ServiceLocator m_locator;
};

struct ResourceMonitorServiceTest : ::testing::Test {
    // The "monitors" queue is added and opened before the service exists, so the service finds it
    // from the start; then the service is built on the fixture's log and task engine with the
    // given idle limit and attached to the holder. Each test calls this once, before any call().
    void make(std::chrono::milliseconds idleLimit)
    {
        // as the configuration makes a queue for the plug-ins
        bus.engine->addQueueAndReturn("monitors", 1)->setOpenToAll(true);
        service = std::make_shared<VornPlatform::ResourceMonitoring::Service>(bus.log, bus.engine, idleLimit);
        service->_onAddedToPlugin(holder);
    }
    // Turns every outcome into a string the tests can compare: the JSON text of the reply's "data"
    // member, "none" when the envelope has no data, or "error: " plus the message when the service
    // throws.
    std::string call(const std::string& operation, const std::string& params)
    {
        try {
            const Vorn::Variant reply = service->call(operation, params);
            // The reply may come back as JSON text or as a value already parsed; both end up as
            // the same envelope.
            const Vorn::Variant envelope = reply.isString() ? Vorn::Json::parse(reply.string()) : reply;
            return envelope.contains("data") ? envelope["data"].toJson() : "none";
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    // Parameters for createMonitor with CPU and memory on, disks off and no process lists;
    // settings(1) samples the "monitors" queue every 1 of its period units.
    static std::string settings(long long period, const std::string& queue = "monitors")
    {
        return R"({"queue":")" + queue + R"(","sampleGatheringPeriod":)" + std::to_string(period) +
               R"(,"monitorConfig":{"monitorCPU":true,"monitorMemory":true,"monitorDisks":false,"processes":[],"processGroups":[]}})";
    }

    // Members are built in this order, so bus.caller exists before holder takes a reference to it,
    // and the service, made later by make(), is attached to a complete holder.
    VornPlatform::DataStore::Test::BusFixture bus;
    Holder holder{bus.caller};
    std::shared_ptr<VornPlatform::ResourceMonitoring::Service> service;
};

TEST_F(ResourceMonitorServiceTest, MonitorsSampleUntilTheServiceStops)
{
    make(VornPlatform::ResourceMonitoring::Service::defaultIdleLimit);
    // Before startService a create throws instead of answering, so no monitor can exist while the
    // service is stopped.
    EXPECT_EQ(call("createMonitor", settings(1)), "error: Service is not started | reference=ResourceMonitor");
    call("startService", "{}");
    // Zero, a negative value and 2147483648, one past the top of the allowed range, are all
    // refused with the same message, which echoes the value given.
    for (long long period : {0LL, -1LL, 2147483648LL}) {
        SCOPED_TRACE(period);
        EXPECT_EQ(call("createMonitor", settings(period)),
                  "error: Invalid parameter | parameter=sampleGatheringPeriod | expected=an integer from 1 to "
                  "2147483647 | got=" +
                      std::to_string(period));
    }
    // Parameters without monitorConfig are refused.
    EXPECT_EQ(call("createMonitor", R"({"queue":"monitors","sampleGatheringPeriod":1})").rfind("error: ", 0), 0u);
    // With pos 0, rfind can only return 0 or npos, so this checks that the reply starts with
    // "error: ".
    EXPECT_NE(call("createMonitor", settings(1, "missing")).rfind("error: ", 0), std::string::npos);
    // Any queue that exists takes a monitor, the host's own that always exists too.
    const std::string onHostQueue = call("createMonitor", settings(1, "platform/services"));
    ASSERT_EQ(onHostQueue.find("error"), std::string::npos) << onHostQueue;
    // A batch counts as sampled once its timestamps array holds at least one string.
    EXPECT_TRUE(Vorn::Test::waitFor(
        [&] { return call("nextSampleBatch", onHostQueue).find(R"("timestamps":[")") != std::string::npos; }));
    const std::string first = call("createMonitor", settings(1));
    const std::string second = call("createMonitor", settings(1));
    // Two monitors with identical settings still get distinct ids.
    EXPECT_NE(first, second);

    std::string batch;
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        batch = call("nextSampleBatch", first);
        return batch.find(R"("timestamps":[")") != std::string::npos;
    }));
    const Vorn::Variant parsed = Vorn::Json::parse(batch);
    for (const char* member : {"cpuSamples", "memorySamples", "diskSamples", "processSamples", "processGroupSamples"})
        EXPECT_TRUE(parsed.contains(member)) << member << " " << batch;
    // An id no monitor has answers "{}" rather than an error.
    EXPECT_EQ(call("nextSampleBatch", "424242"), "{}");

    // Stopping ends every monitor, and a restart does not bring them back: their old ids then
    // answer like an unknown one.
    call("stopService", "{}");
    call("startService", "{}");
    EXPECT_EQ(call("nextSampleBatch", first), "{}");
    EXPECT_EQ(call("nextSampleBatch", second), "{}");
    call("stopService", "{}");
}

TEST_F(ResourceMonitorServiceTest, AProcessOrGroupOfNoNameIsTheCallersMistakeNamingIt)
{
    make(VornPlatform::ResourceMonitoring::Service::defaultIdleLimit);
    call("startService", "{}");
    // CPU, memory and disks are all off, so only the two name lists decide whether the create
    // succeeds.
    const auto withLists = [](const std::string& processes, const std::string& groups) {
        return R"({"queue":"monitors","sampleGatheringPeriod":1,"monitorConfig":{"monitorCPU":false,)"
               R"("monitorMemory":false,"monitorDisks":false,"processes":)" +
               processes + R"(,"processGroups":)" + groups + "}}";
    };
    const std::string refused = "invalidOperation: Invalid parameter | parameter=monitorConfig.";
    struct Case {
        const char* processes;
        const char* groups;
        std::string outcome;
    };
    // A null entry is reported like an empty one (got=""), and the index names the first bad
    // entry, e.g. processes[1] for ["init",""]; process names and group patterns name their own
    // expectation.
    for (const Case& c : {
             Case{R"([""])", "[]", refused + R"(processes[0] | expected=a process name, not empty | got="")"},
             {"[null]", "[]", refused + R"(processes[0] | expected=a process name, not empty | got="")"},
             {R"(["init",""])", "[]", refused + R"(processes[1] | expected=a process name, not empty | got="")"},
             {"[]", R"([""])", refused + R"(processGroups[0] | expected=a process name pattern, not empty | got="")"},
             {R"(["init"])", R"(["init*",null])",
              refused + R"(processGroups[1] | expected=a process name pattern, not empty | got="")"},
             {R"(["init"])", R"(["init*"])", "ok"},
         }) {
        SCOPED_TRACE(std::string(c.processes) + " " + c.groups);
        EXPECT_EQ(Vorn::Test::outcomeOf([&] { service->call("createMonitor", withLists(c.processes, c.groups)); }),
                  c.outcome);
    }
    call("stopService", "{}");
}

TEST_F(ResourceMonitorServiceTest, AMonitorNobodyReadsEndsItself)
{
    // With an idle limit of zero a monitor ends as soon as it checks, so nobody can fetch in time.
    make(std::chrono::milliseconds(0));
    call("startService", "{}");
    const std::string id = call("createMonitor", settings(1));
    // getAndClear empties the captured log on each poll, so the id's message must appear within
    // one poll's records.
    ASSERT_TRUE(Vorn::Test::waitFor([&] {
        return bus.log->getAndClear().find("Resource monitor ended: its samples were not fetched | id=" + id) !=
               std::string::npos;
    }));
    EXPECT_EQ(call("nextSampleBatch", id), "{}");
    call("stopService", "{}");
}

TEST_F(ResourceMonitorServiceTest, AMonitorWhoseTaskIsGoneHasEnded)
{
    make(VornPlatform::ResourceMonitoring::Service::defaultIdleLimit);
    const auto other = bus.engine->addQueueAndReturn("other", 1);
    other->setOpenToAll(true);
    call("startService", "{}");
    const std::string emptied = call("createMonitor", settings(1));
    const std::string removed = call("createMonitor", settings(1, "other"));
    // A live monitor answers with something other than "{}" even before its first sample; "{}" is
    // kept for monitors that have ended or never existed.
    for (const std::string& id : {emptied, removed})
        EXPECT_NE(call("nextSampleBatch", id), "{}") << id;

    // The queue's tasks dropped (TaskQueue emptyQueue) and the queue removed (removeQueue).
    bus.engine->queue("monitors", true)->clear();
    other->remove();
    for (const std::string& id : {emptied, removed}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(Vorn::Test::waitFor([&] { return call("nextSampleBatch", id) == "{}"; }));
    }
    // A monitor added afterwards samples as usual.
    EXPECT_NE(call("nextSampleBatch", call("createMonitor", settings(1))), "{}");
    call("stopService", "{}");
}

/// A task engine that only keeps the task it is given; the test runs it by hand, as often as it
/// likes, so a thousand periods take no time.
class ManualTasks : public Vorn::Tasks::IManager {
public:
    // Keeps only the last task given and answers id 7 every time; the context below reports the
    // same id, and the log check expects "id=7".
    Vorn::Tasks::TaskAddResult addTask(std::shared_ptr<Vorn::Tasks::Task> added, const std::string&) override
    {
        task = std::move(added);
        return {7, false};
    }
    void cancelTask(int) override {}
    bool cancelTaskAsync(int) override { return true; }
    // Every queue is said to exist and queue changes do nothing, so a monitor's queue name is
    // never refused here.
    bool queueExists(const std::string&) override { return true; }
    void addQueue(const std::string&, int) override {}
    void removeQueue(const std::string&) override {}

    // Runs the kept task's callback the given number of times on the calling thread, one sample
    // per run, never canceled; a monitor's start() must have added its task first.
    void run(int times)
    {
        struct Context : Vorn::Tasks::RunContext {
            int id() const override { return 7; }
            bool canceled() const override { return false; }
        } context;
        for (int i = 0; i < times; ++i)
            task->runCallback()(context);
    }
    std::shared_ptr<Vorn::Tasks::Task> task;
};

TEST(ResourceMonitorThresholdTest, SamplesPastAThousandUnfetchedAreDroppedWithOneWarning)
{
    using VornPlatform::ResourceMonitoring::Monitor;
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    auto tasks = std::make_shared<ManualTasks>();
    const auto settings = VornPlatform::ResourceMonitoring::MonitorSettings::fromJson(
        Vorn::Json::parse(ResourceMonitorServiceTest::settings(1)));
    auto monitor =
        std::make_shared<Monitor>(log, tasks, settings, VornPlatform::ResourceMonitoring::Service::defaultIdleLimit);
    monitor->start();
    // A monitor sampling every second that nobody reads lives long enough to reach the threshold.
    EXPECT_GT(VornPlatform::ResourceMonitoring::Service::defaultIdleLimit,
              std::chrono::seconds(1) * Monitor::maxUnfetchedSamples);
    // Counts the warnings logged since the last count and clears the log, so each check sees only
    // what the latest runs logged.
    const auto warnings = [&] {
        const std::string text = log->getAndClear();
        size_t count = 0;
        for (size_t at = text.find("sample threshold exceeded"); at != std::string::npos;
             at = text.find("sample threshold exceeded", at + 1))
            ++count;
        return count;
    };

    // Up to the threshold every sample is kept.
    tasks->run(Monitor::maxUnfetchedSamples);
    EXPECT_EQ(warnings(), 0u);
    // Exactly maxUnfetchedSamples samples are kept, none dropped.
    EXPECT_EQ(monitor->nextSampleBatch().timestamps.size(), size_t(Monitor::maxUnfetchedSamples));

    // Past it the samples go, with one Warning however many follow; a fetch starts the count anew.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Three samples past the threshold still give just one warning, and the batch that follows
        // holds at most one sample.
        tasks->run(Monitor::maxUnfetchedSamples + 3);
        EXPECT_EQ(warnings(), 1u);
        EXPECT_LE(monitor->nextSampleBatch().timestamps.size(), 1u);
    }
    tasks->run(2);
    // After a fetch the count starts at zero again, so two runs give a batch of exactly two.
    EXPECT_EQ(monitor->nextSampleBatch().timestamps.size(), 2u);
    monitor->stop();
}

TEST(ResourceMonitorThresholdTest, WhatAMonitorKeepsIsCountedAgainstItsCallerAndSamplesPastItsPartGo)
{
    using Vorn::Platform::Budget;
    using VornPlatform::ResourceMonitoring::Monitor;
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    const auto settings = VornPlatform::ResourceMonitoring::MonitorSettings::fromJson(
        Vorn::Json::parse(ResourceMonitorServiceTest::settings(1)));
    const Vorn::Platform::Caller client = Vorn::Platform::Caller::newApiClient();
    const Vorn::Platform::OperationRef where{"ResourceMonitor", "createMonitor"};
    // Each monitor takes its part of the given budget for the same API client at createMonitor, so
    // the held bytes can be read back per caller.
    const auto monitorOf = [&](const std::shared_ptr<Budget>& budget, const std::shared_ptr<ManualTasks>& tasks) {
        return std::make_shared<Monitor>(log, tasks, settings,
                                         VornPlatform::ResourceMonitoring::Service::defaultIdleLimit, nullptr,
                                         budget->takeFor(client, where, 0, 0));
    };

    // Counted as it is kept: at start, after every sample, and given back by a fetch and a stop.
    auto roomy = Budget::create({"bytes kept", "fetch", "", 0, 64 << 20});
    auto tasks = std::make_shared<ManualTasks>();
    auto monitor = monitorOf(roomy, tasks);
    monitor->start();
    // Start already counts the monitor's own bytes, before any sample.
    const size_t started = roomy->heldBytesBy(client);
    EXPECT_EQ(started, monitor->keptBytes());
    EXPECT_GT(started, 0u);
    for (int sample = 0; sample < 50; ++sample) {
        tasks->run(1);
        // The budget follows keptBytes after every single sample, not only at fetch or stop.
        ASSERT_EQ(roomy->heldBytesBy(client), monitor->keptBytes()) << sample;
    }
    EXPECT_GT(roomy->heldBytesBy(client), started);
    EXPECT_EQ(monitor->nextSampleBatch().timestamps.size(), 50u);
    // Fetching the 50 samples gives back exactly what they held, leaving the start figure.
    EXPECT_EQ(roomy->heldBytesBy(client), started);
    monitor->stop();
    EXPECT_EQ(roomy->heldBytes(), 0u);

    // A part with room for a few samples: past it the unfetched samples go, with one Warning naming
    // the bound, and the part is never passed.
    const size_t part = started + 200;
    // A caller's part is a quarter of the total, as the logged maximum shows: 4 * part here leaves
    // exactly part for this client.
    auto tight = Budget::create({"bytes kept", "fetch", "", 0, 4 * part});
    tasks = std::make_shared<ManualTasks>();
    monitor = monitorOf(tight, tasks);
    monitor->start();
    for (int sample = 0; sample < 100; ++sample) {
        tasks->run(1);
        // The held bytes never pass the part, checked after each of the 100 samples.
        ASSERT_LE(tight->heldBytesBy(client), part) << sample;
    }
    const std::string logged = log->getAndClear();
    EXPECT_NE(logged.find("Resource monitor sample threshold exceeded. Samples discarded. | id=7 | bytes="),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("| maximum=" + std::to_string(part) + " | holder=this API client"), std::string::npos)
        << logged;
    // No second "threshold exceeded" follows the first one, however many samples were dropped.
    EXPECT_EQ(logged.find("threshold exceeded", logged.find("threshold exceeded") + 1), std::string::npos) << logged;
    EXPECT_LT(monitor->nextSampleBatch().timestamps.size(), 100u);
    monitor->stop();

    // A part too small for the monitor itself refuses it at start, before its task is added.
    auto none = Budget::create({"bytes kept", "fetch", "", 0, 4 * (started - 1)});
    tasks = std::make_shared<ManualTasks>();
    monitor = monitorOf(none, tasks);
    EXPECT_EQ(Vorn::Test::outcomeOf([&] { monitor->start(); }),
              "invalidOperation: Too many bytes kept: fetch | bytes=0 | asked=" + std::to_string(started) +
                  " | maximum=" + std::to_string(started - 1) + " | holder=this API client");
    // The refusal comes before the task is added, so the engine holds nothing and no bytes stay
    // counted.
    EXPECT_EQ(tasks->task, nullptr);
    EXPECT_EQ(none->heldBytes(), 0u);
}

} // namespace

/// A log whose records wait until the test lets them go: a sample that logs is held in the middle.
class HeldLog : public Vorn::Log::ILog {
public:
    // Signals that a record arrived, then blocks until the test releases it; only one record is
    // expected, since the promise can be set only once.
    void log(Vorn::Log::Level, const std::string&, const std::string&, Vorn::Log::DataType, const char*, int) override
    {
        entered.set_value();
        released.wait();
    }
    std::promise<void> entered;
    std::shared_future<void> released;
};

TEST(ResourceMonitorThresholdTest, WhetherAMonitorEndedIsAnsweredWhileItSamples)
{
    using VornPlatform::ResourceMonitoring::Monitor;
    auto log = std::make_shared<HeldLog>();
    std::promise<void> release;
    log->released = release.get_future().share();
    auto tasks = std::make_shared<ManualTasks>();
    const auto settings = VornPlatform::ResourceMonitoring::MonitorSettings::fromJson(
        Vorn::Json::parse(ResourceMonitorServiceTest::settings(1)));
    // Idle limit 0: the first sample ends the monitor and logs why, inside the sample.
    auto monitor = std::make_shared<Monitor>(log, tasks, settings, std::chrono::milliseconds(0));
    // Start adds the task to ManualTasks; no sample runs until the test runs one.
    monitor->start();
    // The sample runs on its own thread, so it can block inside the log while this thread goes on.
    auto sampling = std::async(std::launch::async, [&] { tasks->run(1); });
    // From here the sample is stuck inside its own log record.
    log->entered.get_future().wait();

    // The service asks every monitor this under its own lock, for every plug-in's call: a heavy
    // sample of one monitor must not hold them up. Without the fault the answer is at once.
    auto asked = std::async(std::launch::async, [&] { return monitor->expired(); });
    const bool answered = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before either future is collected; otherwise sampling.get() would wait forever on
    // the held log.
    release.set_value();
    sampling.get();
    // Checked only after the release, so a failure does not leave the sampling thread blocked.
    ASSERT_TRUE(answered) << "expired() waited for the sample";
    // The one sample ended the monitor, since its idle limit is zero.
    EXPECT_TRUE(asked.get());
    monitor->stop();
}
