#include "EngineFixture.h"
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/ManualClock.h>
#include <support/TaskEngineParts.h>
#include <support/TestSupport.h>
#include <support/ZoneScope.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/ReplyMeter.h>
#include <Vorn/Tasks/EventTaskRunStateChanged.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using Vorn::Tasks::FinishContext;
using Vorn::Tasks::RunContext;
using Vorn::Tasks::Task;
using Vorn::Tasks::TaskOptions;
using Vorn::Tasks::TaskRun;
using Vorn::Test::waitFor;

namespace {

std::string messageOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

struct TaskEngineTest : EngineFixture {

    static std::shared_ptr<Task> task(Task::RunCallback run, Task::FinishedCallback finished = nullptr,
                                      const TaskOptions& options = TaskOptions())
    {
        auto t = std::make_shared<Task>("t", std::move(run), std::move(finished));
        t->setOptions(options);
        return t;
    }

    int state(int id) { return engine.getTaskRunInfo(id).state; }
};

// The states raised for each task id, in order.
struct StateRecorder {
    std::mutex mutex;
    std::map<int, std::vector<int>> states;
    Vorn::Events::Connection connection;

    explicit StateRecorder(Vorn::Events::IManager& bus)
    {
        connection = bus.on<Vorn::Tasks::EventTaskRunStateChanged>(
            Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
            [this](const Vorn::Tasks::EventTaskRunStateChanged& e) {
                std::lock_guard lock(mutex);
                states[e.m_run.m_task->id()].push_back(e.m_run.m_state);
            });
    }
    std::vector<int> of(int id)
    {
        std::lock_guard lock(mutex);
        return states[id];
    }
};

} // namespace

TEST_F(TaskEngineTest, LifecycleErrors)
{
    engine.addQueue("q", 1);
    EXPECT_EQ(messageOf([&] { engine.addQueue("q", 1); }), "Task queue already exists | name=q");
    EXPECT_EQ(messageOf([&] { engine.start(); }), "Tasks are already running");
    auto lost = task([](RunContext&) { return true; });
    EXPECT_EQ(messageOf([&] { engine.addTask(lost, "missing"); }), "Task queue not found | name=missing");
    EXPECT_EQ(lost->id(), 0);
    EXPECT_EQ(engine.addTask(task([](RunContext&) { return true; }), "q").id, 1);

    engine.stop();
    EXPECT_TRUE(engine.stopped());
    EXPECT_EQ(messageOf([&] { engine.addQueue("q", 1); }), "Tasks are not running");
    engine.start();
    engine.addQueue("q", 1);
    EXPECT_EQ(engine.addTask(task([](RunContext&) { return true; }), "q").id, 1); // ids start again
}

TEST_F(TaskEngineTest, WorkerLimitIsNeverExceeded)
{
    engine.addQueue("q", 2);
    std::atomic<int> running{0}, peak{0}, done{0};
    for (int i = 0; i < 8; ++i)
        engine.addTask(task([&](RunContext&) {
                           const int now = ++running;
                           int seen = peak.load();
                           while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                           }
                           std::this_thread::sleep_for(10ms);
                           --running;
                           ++done;
                           return true;
                       }),
                       "q");
    ASSERT_TRUE(waitFor([&] { return done == 8; }));
    EXPECT_EQ(peak, 2);
}

TEST_F(TaskEngineTest, UnusableWorkerLimitsAreRefused)
{
    // A queue that could never start a run, or one that would take more threads than a machine has.
    constexpr int max = Vorn::Tasks::Manager::MaxQueueWorkers;
    for (const int workers : {0, -1, std::numeric_limits<int>::min(), max + 1, std::numeric_limits<int>::max()}) {
        EXPECT_EQ(messageOf([&] { engine.addQueue("q", workers); }),
                  "Task queue worker limit is invalid | name=q | maxWorkers=" + std::to_string(workers) +
                      " | allowed=1-" + std::to_string(max));
        EXPECT_FALSE(engine.queueExists("q"));
    }
    engine.addQueue("q", max);
    EXPECT_TRUE(engine.queueExists("q"));
}

TEST_F(TaskEngineTest, ShortTasksStartInOrderWithinTheLimitAndFinishOnOneThread)
{
    // Runs start straight from addTask while a worker is free and from the processing of ends
    // otherwise; both must keep the add order and the limit, and every finished callback runs on
    // the engine thread.
    engine.addQueue("q", 3);
    constexpr int Tasks = 300;
    std::mutex mutex;
    std::vector<int> started; // in the order of the Running events
    std::set<std::thread::id> finishThreads;
    std::atomic<int> running{0}, peak{0}, finished{0};
    auto onState = events->on<Vorn::Tasks::EventTaskRunStateChanged>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [&](const Vorn::Tasks::EventTaskRunStateChanged& e) {
            std::lock_guard lock(mutex);
            if (e.m_run.m_state == TaskRun::Running)
                started.push_back(e.m_run.m_task->id());
        });
    for (int i = 0; i < Tasks; ++i)
        engine.addTask(task(
                           [&](RunContext&) {
                               const int now = ++running;
                               int seen = peak.load();
                               while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                               }
                               --running;
                               return true;
                           },
                           [&](FinishContext&) {
                               std::lock_guard lock(mutex);
                               finishThreads.insert(std::this_thread::get_id());
                               ++finished;
                           }),
                       "q");
    ASSERT_TRUE(waitFor([&] { return finished == Tasks; }));
    std::lock_guard lock(mutex);
    std::vector<int> expected(Tasks);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(started, expected);
    EXPECT_LE(peak, 3);
    EXPECT_EQ(finishThreads.size(), 1u);
}

TEST_F(TaskEngineTest, RunStatesAreRaisedAsBitsAndQueueEmptyFollows)
{
    StateRecorder recorder(*events);
    std::atomic<int> empties{0};
    auto onEmpty =
        events->on<Vorn::Events::Event>("tasks.queueEmpty.q", [&](const Vorn::Events::Event&) { ++empties; });
    engine.addQueue("q", 1);
    const int ok = engine.addTask(task([](RunContext&) { return true; }), "q").id;
    ASSERT_TRUE(waitFor([&] { return empties == 1; }));
    EXPECT_EQ(recorder.of(ok), (std::vector<int>{1, 2, 8}));

    // With a retry the retry's Waiting comes before the failed run's Failed.
    TaskOptions retryOnce;
    retryOnce.retryCount = 1;
    retryOnce.retryMinBackoff = 1ms;
    const int failing = engine.addTask(task([](RunContext&) { return false; }, nullptr, retryOnce), "q").id;
    ASSERT_TRUE(waitFor([&] { return empties == 2; }));
    EXPECT_EQ(recorder.of(failing), (std::vector<int>{1, 2, 1, 16, 2, 16}));
}

TEST_F(TaskEngineTest, DelayAndRepeatAfter)
{
    engine.addQueue("q", 1);
    const auto added = std::chrono::steady_clock::now();
    std::atomic<int64_t> startedAfterMs{-1};
    TaskOptions delayed;
    delayed.setDelay(100ms);
    engine.addTask(task(
                       [&](RunContext&) {
                           startedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - added)
                                                .count();
                           return true;
                       },
                       nullptr, delayed),
                   "q");

    std::mutex mutex;
    std::vector<FinishContext> finishes;
    std::atomic<int> runs{0};
    TaskOptions repeating;
    repeating.setRepeatAfter(20ms, std::nullopt);
    const int id = engine
                       .addTask(task(
                                    [&](RunContext&) {
                                        ++runs;
                                        return true;
                                    },
                                    [&](FinishContext& f) {
                                        std::lock_guard lock(mutex);
                                        finishes.push_back(f);
                                    },
                                    repeating),
                                "q")
                       .id;
    ASSERT_TRUE(waitFor([&] { return runs >= 3 && state(id) == TaskRun::Waiting; }));
    engine.cancelTask(id); // cancels the waiting repetition
    ASSERT_TRUE(waitFor([&] { return startedAfterMs >= 0; }));
    EXPECT_GE(startedAfterMs, 100);

    std::lock_guard lock(mutex);
    ASSERT_GE(finishes.size(), 3u);
    for (size_t i = 0; i + 1 < finishes.size(); ++i) {
        EXPECT_TRUE(finishes[i].success);
        EXPECT_FALSE(finishes[i].lastFinishCallback);
    }
    EXPECT_FALSE(finishes.back().success);
    EXPECT_TRUE(finishes.back().lastFinishCallback);
    EXPECT_EQ(finishes.back().taskId, id);
}

TEST_F(TaskEngineTest, DelayedRunsNeverStartEarlyBesideABusyNeighbour)
{
    // The neighbour's runs end back to back, and each end looks at the queue's due runs.
    engine.addQueue("q", 2);
    TaskOptions busy;
    busy.setRepeatAfter(0ms, std::nullopt);
    const int neighbour = engine.addTask(task([](RunContext&) { return true; }, nullptr, busy), "q").id;
    for (const auto delay : {1ms, 2ms, 5ms}) {
        SCOPED_TRACE(delay.count());
        constexpr int Runs = 40;
        std::atomic<int> early{0};
        std::atomic<int> started{0};
        for (int i = 0; i < Runs; ++i) {
            TaskOptions delayed;
            delayed.setDelay(delay);
            const auto added = std::chrono::steady_clock::now();
            engine.addTask(task(
                               [&, added, delay](RunContext&) {
                                   if (std::chrono::steady_clock::now() - added < delay)
                                       ++early;
                                   ++started;
                                   return true;
                               },
                               nullptr, delayed),
                           "q");
        }
        ASSERT_TRUE(waitFor([&] { return started == Runs; }));
        EXPECT_EQ(early, 0);
    }
    engine.cancelTask(neighbour);
}

TEST_F(TaskEngineTest, RunAtPlansTheNextLocalTimeOfDay)
{
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 15;
    local.tm_hour = 7;
    local.tm_min = 30;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t at0730 = std::mktime(&local);
    const auto second = std::chrono::system_clock::from_time_t(at0730);
    using std::chrono::milliseconds;
    struct Case {
        Vorn::Time runAt;
        std::chrono::system_clock::time_point now;
        int64_t ms;
    };
    for (const Case& c : {Case{Vorn::Time(7, 30, 0), second, 86400000}, // exactly now: tomorrow
                          Case{Vorn::Time(7, 30, 0), second - milliseconds(1000), 1000},
                          // Counted from the exact now, not from its whole second.
                          Case{Vorn::Time(7, 30, 0), second - milliseconds(750), 750},
                          Case{Vorn::Time(7, 30, 0), second + milliseconds(1), 86400000 - 1},
                          Case{Vorn::Time(7, 29, 0), second, 86340000},
                          Case{Vorn::Time(), second, (24 * 3600 - 7 * 3600 - 1800) * 1000LL}}) { // null: midnight
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(Vorn::Tasks::Queue::msUntilNextRunAt(c.runAt, c.now), c.ms);
    }

    engine.addQueue("q", 1);
    TaskOptions daily;
    daily.setRunAt(Vorn::Time(0, 0, 0), std::nullopt);
    daily.tag = 5;
    const int id = engine.addTask(task([](RunContext&) { return true; }, nullptr, daily), "q").id;
    EXPECT_EQ(engine.getTaskRunInfo(id).state, TaskRun::Waiting);
    EXPECT_EQ(engine.getTaskRunInfo(id).taskID, id);
    EXPECT_EQ(engine.tasksByTagJson(5, 0), "[]");
    EXPECT_NE(engine.tasksByTagJson(5, 31).find("\"state\":1"), std::string::npos);
}

namespace {

std::time_t utc(int month, int day, int hour, int minute)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return ::timegm(&t);
}

} // namespace

TEST(TaskRunAtTest, DailyTimeKeepsItsLocalTimeAcrossAClockChange)
{
    if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no time zone data";
    Vorn::Test::ZoneScope berlin("Europe/Berlin");
    struct Case {
        const char* what;
        std::time_t now;
        Vorn::Time runAt;
        int64_t hours, minutes;
    };
    for (const Case& c : {
             // 00:30 CET on the day of the spring change: 03:30 CEST comes 2 h later, not 3.
             Case{"spring, same day", utc(3, 28, 23, 30), Vorn::Time(3, 30, 0), 2, 0},
             // 12:00 CET the day before: tomorrow's noon is CEST, 23 h away.
             Case{"spring, next day", utc(3, 28, 11, 0), Vorn::Time(12, 0, 0), 23, 0},
             // 00:30 CEST on the day of the autumn change: 04:00 CET comes 4.5 h later.
             Case{"autumn, same day", utc(10, 24, 22, 30), Vorn::Time(4, 0, 0), 4, 30},
             Case{"autumn, next day", utc(10, 24, 10, 0), Vorn::Time(12, 0, 0), 25, 0},
             Case{"ordinary day", utc(6, 15, 10, 0), Vorn::Time(12, 0, 0), 24, 0},
             // 02:30 does not exist on the spring day: it runs at the change, 01:00 UTC.
             Case{"spring, a missing time", utc(3, 28, 23, 30), Vorn::Time(2, 30, 0), 1, 30},
             // 02:30 exists twice on the autumn day: the earlier, 02:30 CEST (00:30 UTC).
             Case{"autumn, a doubled time", utc(10, 24, 22, 30), Vorn::Time(2, 30, 0), 2, 0},
             // Between the two: the later one is no second run; tomorrow's 02:30 CET is next.
             Case{"autumn, between the doubled times", utc(10, 25, 1, 0), Vorn::Time(2, 30, 0), 24, 30},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Vorn::Tasks::Queue::msUntilNextRunAt(c.runAt, std::chrono::system_clock::from_time_t(c.now)),
                  (c.hours * 60 + c.minutes) * 60 * 1000);
    }
}

TEST(TaskRunAtTest, DailyTimeFollowsAPosixZoneRule)
{
    // No time zone data needed: daylight-saving time from 23:11 on the second Sunday of December
    // (the 13th in 2026) to 02:00 on the first Sunday of January, one hour ahead.
    Vorn::Test::ZoneScope rule("XST0XDT,M12.2.0/23:11,M1.1.0");
    struct Case {
        const char* what;
        std::time_t now;
        Vorn::Time runAt;
        int64_t minutes;
    };
    for (const Case& c : {
             // 23:30 does not exist that evening: the run is at the change, 23:11 standard time.
             Case{"a missing time", utc(12, 13, 23, 0), Vorn::Time(23, 30, 0), 11},
             Case{"the change itself", utc(12, 13, 23, 0), Vorn::Time(23, 11, 0), 11},
             // After it, 00:30 daylight-saving time (23:30 UTC) is the next midnight-and-a-half.
             Case{"after the change", utc(12, 13, 23, 11), Vorn::Time(0, 30, 0), 19},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Vorn::Tasks::Queue::msUntilNextRunAt(c.runAt, std::chrono::system_clock::from_time_t(c.now)),
                  c.minutes * 60 * 1000);
    }
}

TEST_F(TaskEngineTest, RetriesWithBackoffThenOneFinishedCallback)
{
    struct Case {
        int attempt;
        int64_t min, max, expected;
    };
    for (const Case& c :
         {Case{1, 5000, 30000, 5000}, Case{2, 5000, 30000, 10000}, Case{3, 5000, 30000, 20000},
          Case{4, 5000, 30000, 30000}, Case{3, 1000, 4000, 4000}, Case{20, 1, INT64_MAX, 128},
          Case{1, 3000000000LL, INT64_MAX, 3000000000LL}, Case{9, INT64_MAX / 2, INT64_MAX, INT64_MAX}}) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(Vorn::Tasks::Queue::retryBackoff(c.attempt, std::chrono::milliseconds(c.min),
                                                   std::chrono::milliseconds(c.max))
                      .count(),
                  c.expected);
    }

    engine.addQueue("q", 1);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::vector<FinishContext> finishes;
    TaskOptions options;
    options.retryCount = 2;
    options.retryMinBackoff = 40ms;
    options.retryMaxBackoff = 60ms;
    engine.addTask(task(
                       [&](RunContext&) {
                           std::lock_guard lock(mutex);
                           starts.push_back(std::chrono::steady_clock::now());
                           return false;
                       },
                       [&](FinishContext& f) {
                           std::lock_guard lock(mutex);
                           finishes.push_back(f);
                       },
                       options),
                   "q");
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !finishes.empty();
    }));
    std::this_thread::sleep_for(100ms); // no further run may follow
    std::lock_guard lock(mutex);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1] - starts[0], 40ms);
    EXPECT_GE(starts[2] - starts[1], 60ms); // 80 ms capped at the maximum
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_FALSE(finishes[0].success);
    EXPECT_TRUE(finishes[0].lastFinishCallback);
}

TEST_F(TaskEngineTest, ThrowingRunIsLoggedAndFails)
{
    engine.addQueue("q", 1);
    std::atomic<int> finished{0};
    std::atomic<bool> success{true};
    engine.addTask(std::make_shared<Task>(
                       "thrower", [](RunContext&) -> bool { throw std::runtime_error("x"); },
                       [&](FinishContext& f) {
                           success = f.success;
                           ++finished;
                       }),
                   "q");
    engine.addTask(std::make_shared<Task>("empty", nullptr,
                                          [&](FinishContext& f) {
                                              success = success && f.success;
                                              ++finished;
                                          }),
                   "q");
    ASSERT_TRUE(waitFor([&] { return finished == 2; }));
    EXPECT_FALSE(success);
    // A run that fails once it was cancelled (a read given up at a stop) ended as asked: no Error.
    std::atomic<bool> started{false};
    const int cancelled = engine
                              .addTask(std::make_shared<Task>(
                                           "stopped",
                                           [&](RunContext& context) -> bool {
                                               started = true;
                                               waitFor([&] { return context.canceled(); });
                                               throw Vorn::GenericException("read given up");
                                           },
                                           nullptr),
                                       "q")
                              .id;
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    engine.cancelTask(cancelled);
    // Plain words, never the language's names for what failed.
    std::map<std::string, Vorn::Log::Level> logged;
    for (const Vorn::Test::CaptureLog::Record& record : log->records())
        if (record.message.rfind("Task", 0) == 0)
            logged[record.message] = record.level;
    const std::map<std::string, Vorn::Log::Level> expected = {
        {"Task run ended with an error | task=thrower | queue=q | error=x", Vorn::Log::Level::Error},
        {"Task run ended with an error | task=empty | queue=q | error=the task has nothing to run",
         Vorn::Log::Level::Error},
        {"Task run ended early, as it was cancelled | task=stopped | queue=q | error=read given up",
         Vorn::Log::Level::Info},
    };
    EXPECT_EQ(logged, expected);
}

TEST_F(TaskEngineTest, ReferencesStayUnique)
{
    engine.addQueue("q", 2);
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    const auto blocking = [&](RunContext&) {
        ++runs;
        release.wait(false);
        return true;
    };
    TaskOptions delayed;
    delayed.setDelay(1h);
    auto first = task(blocking, nullptr, delayed);
    first->setReference("r");
    const int firstId = engine.addTask(first, "q").id;
    auto second = task(blocking);
    second->setReference("r");
    const Vorn::Tasks::TaskAddResult dup = engine.addTask(second, "q");
    EXPECT_EQ(dup.id, firstId);
    EXPECT_TRUE(dup.existingTask);
    EXPECT_EQ(second->id(), 0);
    engine.cancelTask(firstId);

    // Running under "r": a UniqueWaitingOrRunning task is refused, a UniqueWaiting one waits.
    auto running = task(blocking);
    running->setReference("r");
    const int runningId = engine.addTask(running, "q").id;
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    TaskOptions strict;
    strict.reference = "r";
    strict.setUniqueness(Vorn::Tasks::UniqueWaitingOrRunning);
    EXPECT_EQ(engine.addTask(task(blocking, nullptr, strict), "q").id, runningId);
    auto waiting = task(blocking);
    waiting->setReference("r");
    const Vorn::Tasks::TaskAddResult accepted = engine.addTask(waiting, "q");
    EXPECT_FALSE(accepted.existingTask);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 1); // a free worker, but its reference is running
    EXPECT_EQ(state(accepted.id), TaskRun::Waiting);
    release = true;
    release.notify_all();
    ASSERT_TRUE(waitFor([&] { return runs == 2 && state(accepted.id) == TaskRun::Succeeded; }));
}

TEST_F(TaskEngineTest, CancellingARunningTaskWaitsForItsCallback)
{
    engine.addQueue("q", 1);
    std::atomic<bool> started{false}, sawCancel{false}, letGo{false};
    TaskOptions retries;
    retries.retryCount = 5;
    const int id = engine
                       .addTask(task(
                                    [&](RunContext& context) {
                                        started = true;
                                        waitFor([&context] { return context.canceled(); });
                                        sawCancel = true;
                                        waitFor([&letGo] { return letGo.load(); });
                                        return false;
                                    },
                                    nullptr, retries),
                                "q")
                       .id;
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    EXPECT_FALSE(engine.cancelTaskAsync(id));
    ASSERT_TRUE(waitFor([&] { return sawCancel.load(); }));
    EXPECT_EQ(state(id), TaskRun::Canceling);
    EXPECT_FALSE(engine.cancelTaskAsync(id));
    letGo = true;
    engine.cancelTask(id);
    EXPECT_EQ(state(id), TaskRun::Failed);       // ended as its callback said, and no retry
    EXPECT_TRUE(engine.cancelTaskAsync(987654)); // never given out
}

TEST_F(TaskEngineTest, HandlersAndCancelledFinishCallbacksMayCallTheEngine)
{
    engine.addQueue("q", 1);
    engine.addQueue("side", 1);
    std::atomic<int> handled{0};
    std::atomic<int> added{0};
    auto connection = events->on<Vorn::Tasks::EventTaskRunStateChanged>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [&](const Vorn::Tasks::EventTaskRunStateChanged& e) {
            engine.getTaskRunInfo(e.m_run.m_task->id());
            engine.tasksJson();
            if (e.m_queue.name() == "q" && e.m_run.m_state == TaskRun::Succeeded && added++ == 0)
                engine.addTask(task([](RunContext&) { return true; }), "side");
            ++handled;
        });
    engine.addTask(task([](RunContext&) { return true; }), "q");
    ASSERT_TRUE(waitFor([&] { return added == 1 && handled >= 6; }));

    // The finished callback of a cancelled waiting run calls back in too.
    std::atomic<int> seenState{-1};
    TaskOptions later;
    later.setDelay(1h);
    int id = 0;
    id = engine
             .addTask(task([](RunContext&) { return true; },
                           [&](FinishContext& f) { seenState = engine.getTaskRunInfo(f.taskId).state; }, later),
                      "q")
             .id;
    engine.cancelTask(id);
    ASSERT_TRUE(waitFor([&] { return seenState != -1; }));
    EXPECT_EQ(seenState, TaskRun::Failed); // called once the cancellation is complete
}

TEST_F(TaskEngineTest, ClearRemoveAndIndexes)
{
    std::atomic<int> empties{0};
    auto onEmpty =
        events->on<Vorn::Events::Event>("tasks.queueEmpty.q", [&](const Vorn::Events::Event&) { ++empties; });
    auto q = engine.addQueueAndReturn("q", 1);
    TaskOptions later;
    later.setDelay(1h);
    later.tag = 9;
    std::weak_ptr<Task> cleared;
    {
        auto t = task([](RunContext&) { return true; }, nullptr, later);
        cleared = t;
        engine.addTask(t, "q");
    }
    q->clear();
    EXPECT_TRUE(q->empty());
    EXPECT_EQ(empties, 1);

    // remove() waits for the running run, which watches for the cancel.
    std::atomic<bool> started{false}, returned{false};
    std::weak_ptr<Task> removed;
    {
        auto t = task(
            [&](RunContext& context) {
                started = true;
                waitFor([&context] { return context.canceled(); });
                std::this_thread::sleep_for(20ms);
                returned = true;
                return true;
            },
            nullptr, later);
        t->setOptions(TaskOptions().setTag(9));
        removed = t;
        engine.addTask(t, "q");
    }
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    engine.removeQueue("q");
    EXPECT_TRUE(returned);
    EXPECT_FALSE(engine.queueExists("q"));
    EXPECT_THROW(q->addTask(task([](RunContext&) { return true; })), Vorn::GenericException);
    q.reset();
    // The engine holds nothing of the removed queue's tasks any more.
    EXPECT_TRUE(waitFor([&] { return cleared.expired() && removed.expired(); }));
    EXPECT_EQ(engine.tasksByTagJson(9, 31), "[]");
    EXPECT_NE(engine.tasksJson().find("\"queues\":{}"), std::string::npos);
}

TEST_F(TaskEngineTest, FinishedRunsStayForTheViewsThenLeave)
{
    engine.stop();
    engine.setFinishedRunRetention(100ms, 20ms);
    engine.start();
    engine.addQueue("q", 1);
    const int id = engine.addTask(task([](RunContext&) { return true; }), "q").id;
    ASSERT_TRUE(waitFor([&] { return state(id) == TaskRun::Succeeded; }));
    const std::string view = engine.tasksJson();
    EXPECT_EQ(view.rfind("{\"now\":", 0), 0u);
    EXPECT_NE(view.find("\"queues\":{\"q\":[{\"task\":{\"id\":1,\"name\":\"t\",\"queue\":\"q\""), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return engine.getTaskRunInfo(id).taskID == -1; }));
    EXPECT_NE(engine.tasksJson().find("\"queues\":{\"q\":[]}"), std::string::npos);
}

TEST_F(TaskEngineTest, UnfinishedRunNamesLeaveFinishedRunsOutAndCutLongNames)
{
    engine.addQueue("q", 1);
    engine.addQueue("idle", 1);
    // A finished run of a long name; a running one of a long name; a waiting one whose cut falls inside
    // a two-byte letter.
    const int done = engine
                         .addTask(std::make_shared<Task>(
                                      std::string(1 << 20, 'f'), [](RunContext&) { return true; }, nullptr),
                                  "q")
                         .id;
    ASSERT_TRUE(waitFor([&] { return state(done) == TaskRun::Succeeded; }));
    // The run outlives this body's frame until it sees the release: what it reads is its own.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::make_shared<std::atomic<bool>>(false);
    const int running = engine
                            .addTask(std::make_shared<Task>(
                                         std::string(1 << 20, 'r'),
                                         [release, started](RunContext&) {
                                             *started = true;
                                             waitFor([&] { return release->load(); });
                                             return true;
                                         },
                                         nullptr),
                                     "q")
                            .id;
    auto waiting = std::make_shared<Task>(
        std::string("w\xc3\xa9"), [](RunContext&) { return true; }, nullptr);
    waiting->setOptions(TaskOptions().setDelay(60s));
    engine.addTask(waiting, "q");
    ASSERT_TRUE(waitFor([&] { return started->load(); }));

    const auto names = engine.unfinishedRunNames(2);
    *release = true;
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].first, "q");
    EXPECT_EQ(names[0].second, (std::vector<std::string>{"rr...", "w..."}));
    EXPECT_TRUE(waitFor([&] { return state(running) == TaskRun::Succeeded; }));
}

TEST_F(TaskEngineTest, ARunsReadOfTheTaskListEndsOnceTheRunIsCancelled)
{
    // A meter that counts nothing: the read makes a reply, as a task's call on the bus does.
    struct Meter final : Vorn::ReplyMeter {
        void take(std::size_t) override {}
        void giveBack(std::size_t) noexcept override {}
        void settle(std::size_t) override {}
    };
    engine.addQueue("q", 1);
    std::atomic<int> read{0};
    std::atomic<int> givenUp{0};
    const int id = engine
                       .addTask(task([&](RunContext& context) {
                                    Meter meter;
                                    const Vorn::ReplyMeter::Scope open(&meter);
                                    const Vorn::ReplyMeter::Armed making;
                                    // Read while wanted; once cancelled, the read ends.
                                    for (int n = 0; n < 2; ++n) {
                                        try {
                                            engine.tasksJson();
                                            engine.tasksByTagJson(0, 31);
                                            ++read;
                                        } catch (const Vorn::GenericException&) {
                                            ++givenUp;
                                        }
                                        waitFor([&context] { return context.canceled(); });
                                    }
                                    return true;
                                }),
                                "q")
                       .id;
    // Cancelled once its first read has ended, not while that read may still be under way.
    ASSERT_TRUE(waitFor([&] { return read + givenUp == 1; }));
    EXPECT_FALSE(engine.cancelTaskAsync(id));
    ASSERT_TRUE(waitFor([&] { return read + givenUp == 2; }));
    EXPECT_EQ(read.load(), 1);
    EXPECT_EQ(givenUp.load(), 1);
    // Read outside a run, or unarmed, nothing is given up.
    EXPECT_NE(engine.tasksJson().find("\"q\""), std::string::npos);
}

TEST(TaskEngineClockTest, RunsAreStampedAndKeptByTheEnginesClock)
{
    Vorn::Test::TaskEngineParts<> parts;
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Vorn::Tasks::Manager engine(parts.pool, parts.log, parts.events, clock);
    engine.setFinishedRunRetention(30s, 20ms); // the shipped retention, looked at often
    engine.start();
    engine.addQueue("q", 1);
    const int id = engine
                       .addTask(std::make_shared<Task>(
                                    "t", [](RunContext&) { return true; }, nullptr),
                                "q")
                       .id;
    ASSERT_TRUE(waitFor([&] { return engine.getTaskRunInfo(id).state == TaskRun::Succeeded; }));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock->systemTime().time_since_epoch());
    EXPECT_EQ(engine.tasksJson().rfind("{\"now\":" + std::to_string(now.count()), 0), 0u);
    EXPECT_EQ(engine.getTaskRunInfo(id).taskID, id);
    clock->advance(30s + 1ms);
    EXPECT_TRUE(waitFor([&] { return engine.getTaskRunInfo(id).taskID == -1; }));
    engine.stop();
    parts.pool->stop();
}

TEST(TaskEngineClockTest, FailedRunsWriteABoundedNumberOfErrorsPerQueue)
{
    // A task repeating every few milliseconds that fails at each run (a service it calls has
    // stopped) wrote an Error per run, about a thousand lines a second.
    Vorn::Test::TaskEngineParts<> parts;
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Vorn::Tasks::Manager engine(parts.pool, parts.log, parts.events, clock);
    engine.start();
    // Stopped however the test ends: an engine destroyed running waits for its loop for ever.
    struct Stop {
        Vorn::Tasks::Manager& engine;
        Vorn::Async::Threads::Manager& pool;
        ~Stop()
        {
            engine.stop();
            pool.stop();
        }
    } stop{engine, *parts.pool};
    engine.addQueue("a", 4);
    engine.addQueue("b", 1);
    std::atomic<int> ended{0};
    const auto fail = [&](const std::string& queue, int times) {
        for (int i = 0; i < times; ++i)
            engine.addTask(std::make_shared<Task>(
                               "f", [](RunContext&) -> bool { throw Vorn::GenericException("down"); },
                               [&](FinishContext&) { ++ended; }),
                           queue);
    };
    const auto errors = [&](const std::string& queue) {
        std::vector<std::string> lines;
        for (const Vorn::Test::CaptureLog::Record& record : parts.log->records())
            if (record.level == Vorn::Log::Level::Error &&
                record.message.find("Task run ended with an error | task=f | queue=" + queue + " |") == 0)
                lines.push_back(record.message);
        return lines;
    };
    fail("a", 25);
    ASSERT_TRUE(waitFor([&] { return ended == 25; }));
    EXPECT_EQ(errors("a").size(), static_cast<size_t>(Vorn::Tasks::Queue::runErrorLines));
    // Another queue's runs have a bound of their own.
    fail("b", 1);
    ASSERT_TRUE(waitFor([&] { return ended == 26; }));
    EXPECT_EQ(errors("b").size(), 1u);
    // Within the window nothing more; after it the next line counts what was left out.
    clock->advance(Vorn::Tasks::Queue::runErrorWindow - 1ms);
    fail("a", 1);
    ASSERT_TRUE(waitFor([&] { return ended == 27; }));
    EXPECT_EQ(errors("a").size(), static_cast<size_t>(Vorn::Tasks::Queue::runErrorLines));
    clock->advance(1ms);
    fail("a", 1);
    ASSERT_TRUE(waitFor([&] { return ended == 28; }));
    const std::vector<std::string> lines = errors("a");
    ASSERT_EQ(lines.size(), static_cast<size_t>(Vorn::Tasks::Queue::runErrorLines) + 1);
    EXPECT_EQ(lines.back(), "Task run ended with an error | task=f | queue=a | error=down | suppressed=16");
}

TEST(TaskEngineClockTest, ADelayedRunStartsWhenTheEnginesClockReachesItsTime)
{
    Vorn::Test::TaskEngineParts<> parts;
    auto clock = std::make_shared<Vorn::Test::ManualClock>();
    Vorn::Tasks::Manager engine(parts.pool, parts.log, parts.events, clock);
    engine.start();
    engine.addQueue("q", 1);
    TaskOptions delayed;
    delayed.setDelay(1h); // never reached in real time
    std::atomic<bool> ran{false};
    const auto added = clock->steadyTime();
    auto late = std::make_shared<Task>(
        "t",
        [&](RunContext&) {
            ran = true;
            return true;
        },
        nullptr);
    late->setOptions(delayed);
    engine.addTask(late, "q");
    // From one of the engine's timers to the next (its housekeeping comes every 5 s) until the run.
    ASSERT_TRUE(clock->advanceUntil([&] { return ran.load(); }));
    EXPECT_GE(clock->steadyTime() - added, 1h);
    engine.stop();
    parts.pool->stop();
}

TEST_F(TaskEngineTest, StopWaitsForATaskThatIgnoresCancellation)
{
    engine.addQueue("q", 1);
    std::atomic<bool> started{false}, returned{false};
    engine.addTask(task([&](RunContext&) {
                       started = true;
                       std::this_thread::sleep_for(200ms);
                       returned = true;
                       return true;
                   }),
                   "q");
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    engine.stop();
    EXPECT_TRUE(returned);
    EXPECT_EQ(engine.getTaskRunInfo(1).taskID, -1);
}

// A hook on the run-state events that a test can make block, on whichever thread delivers them.
struct StateGate {
    // Shared with the handler: the engine thread can still be inside it (waking from the wait) or
    // enter it for a later event after the test body is done with the gate.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::function<bool(const Vorn::Tasks::EventTaskRunStateChanged&)> holds; // blocks while true for an event
        bool open = false;
        std::atomic<bool> holding{false};
        std::vector<std::pair<int, int>> seen; // task id, state
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::function<bool(const Vorn::Tasks::EventTaskRunStateChanged&)>& holds = shared->holds;
    std::atomic<bool>& holding = shared->holding;
    Vorn::Events::Connection connection;

    explicit StateGate(Vorn::Events::IManager& bus)
    {
        connection = bus.on<Vorn::Tasks::EventTaskRunStateChanged>(
            Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
            [shared = shared](const Vorn::Tasks::EventTaskRunStateChanged& e) {
                std::unique_lock lock(shared->mutex);
                if (shared->holds && shared->holds(e)) {
                    shared->holding = true;
                    shared->cv.wait(lock, [&] { return shared->open; });
                    shared->holding = false;
                }
                shared->seen.emplace_back(e.m_run.m_task->id(), e.m_run.m_state);
            });
    }
    ~StateGate()
    {
        // The predicate may refer to the test's locals, which are gone before the engine is.
        std::lock_guard lock(shared->mutex);
        shared->holds = nullptr;
        shared->open = true;
        shared->cv.notify_all();
    }
    void release()
    {
        std::lock_guard lock(shared->mutex);
        shared->open = true;
        shared->cv.notify_all();
    }
    bool saw(int id, int state)
    {
        std::lock_guard lock(shared->mutex);
        return std::find(shared->seen.begin(), shared->seen.end(), std::pair{id, state}) != shared->seen.end();
    }
};

TEST_F(TaskEngineTest, StopReturnsAfterEveryDeferredEventWasDelivered)
{
    // A thread that adds a task delivers its events and, while it is still at it, those of the
    // run's end too: stop must wait for that thread, or the engine could be destroyed under it.
    engine.addQueue("q", 1);
    StateGate gate(*events);
    gate.holds = [](const auto& e) { return e.m_run.m_state == TaskRun::Waiting; };
    std::atomic<int> id{0};
    // The run ends only once the adding thread is held delivering: its end makes the engine thread
    // deliver, and one that delivers first takes over what the adding thread defers, so the engine
    // thread itself would be held and the stop could never end.
    std::thread adder([&] {
        id = engine.addTask(task([&](RunContext&) { return waitFor([&] { return gate.holding.load(); }); }), "q").id;
    });
    ASSERT_TRUE(waitFor([&] { return gate.holding.load(); }));
    auto stopping = std::async(std::launch::async, [&] { engine.stop(); });
    ASSERT_TRUE(waitFor([&] { return engine.state() == Vorn::Tasks::Manager::Stopped; }));
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "stop returned during a delivery";
    gate.release();
    stopping.get();
    adder.join();
    EXPECT_TRUE(gate.saw(id, TaskRun::Succeeded));
}

TEST_F(TaskEngineTest, AThreadThatDeliversIsNotHeldByCallsThatKeepComing)
{
    // Each waiting task's event adds the next task: calls that keep coming as long as they are
    // delivered (as the changes of a run repeating faster than its events are handled). The thread that
    // added the first delivers what it found and returns; the rest go on, in order, on another thread.
    engine.addQueue("q", 1);
    constexpr int kChain = 500;
    TaskOptions later;
    later.setDelay(1h);
    std::mutex mutex;
    std::vector<int> waiting;
    std::atomic<int> added{0};
    std::atomic<int> onTheAdder{0};
    const std::thread::id adder = std::this_thread::get_id();
    auto connection = events->on<Vorn::Tasks::EventTaskRunStateChanged>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [&](const Vorn::Tasks::EventTaskRunStateChanged& e) {
            if (e.m_run.m_state != TaskRun::Waiting)
                return;
            {
                std::lock_guard lock(mutex);
                waiting.push_back(e.m_run.m_task->id());
            }
            if (std::this_thread::get_id() == adder)
                ++onTheAdder;
            if (added.load() < kChain) {
                ++added;
                engine.addTask(task([](RunContext&) { return true; }, nullptr, later), "q");
            }
        });
    ++added;
    engine.addTask(task([](RunContext&) { return true; }, nullptr, later), "q");
    EXPECT_EQ(onTheAdder.load(), 1) << "the adding thread delivered what came while it delivered";
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return waiting.size() == static_cast<std::size_t>(kChain);
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end())) << "delivered out of order";
}

TEST_F(TaskEngineTest, ACancelledTasksFinishedCallbackRunsOnTheCancellingThread)
{
    // The engine thread is busy delivering (held in a handler) when another thread cancels a
    // waiting task: its finished callback runs on the cancelling thread before the cancel returns,
    // so a blocking call into the engine inside it cannot wait for the engine thread.
    engine.addQueue("q", 2);
    StateGate gate(*events);
    // Matched by the task object, known before it is added: its run can end before addTask returns.
    const auto held = task([](RunContext&) { return true; });
    gate.holds = [held](const auto& e) { return e.m_run.m_task == held && e.m_run.m_state == TaskRun::Succeeded; };
    TaskOptions later;
    later.setDelay(1h);
    std::thread::id finishedOn;
    std::atomic<bool> finished{false};
    const int waiting = engine
                            .addTask(task([](RunContext&) { return true; },
                                          [&](FinishContext& f) {
                                              finishedOn = std::this_thread::get_id();
                                              EXPECT_FALSE(f.success);
                                              EXPECT_TRUE(f.lastFinishCallback);
                                              finished = true;
                                          },
                                          later),
                                     "q")
                            .id;
    // Added from another thread: the thread that adds a task may deliver its events itself, and this
    // one must stay free to cancel.
    std::thread adder([&] { engine.addTask(held, "q"); });
    ASSERT_TRUE(waitFor([&] { return gate.holding.load(); }));
    EXPECT_TRUE(engine.cancelTaskAsync(waiting));
    EXPECT_TRUE(finished);
    EXPECT_EQ(finishedOn, std::this_thread::get_id());
    gate.release();
    adder.join();
    engine.stop(); // returns once the engine thread has left the gate's handler
}

TEST_F(TaskEngineTest, NoQueueIsAddedOnceAStopWasAsked)
{
    engine.addQueue("q", 1);
    std::atomic<bool> started{false}, letGo{false};
    engine.addTask(task([&](RunContext&) {
                       started = true;
                       waitFor([&letGo] { return letGo.load(); });
                       return true;
                   }),
                   "q");
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    auto stopping = std::async(std::launch::async, [&] { engine.stop(); });
    ASSERT_TRUE(waitFor([&] { return engine.getTaskRunInfo(1).state == TaskRun::Canceling; }));
    EXPECT_EQ(messageOf([&] { engine.addQueue("late", 1); }), "Tasks are not running");
    letGo = true;
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready) << "stop hangs";
    EXPECT_TRUE(engine.stopped());
}

TEST_F(TaskEngineTest, AHandlerThrowingANonStandardExceptionReachesTheRaiser)
{
    engine.addQueue("q", 1);
    const std::thread::id raiser = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    auto connection = events->on<Vorn::Tasks::EventTaskRunStateChanged>(
        Vorn::Events::eventName<Vorn::Tasks::EventTaskRunStateChanged>(),
        [&](const Vorn::Tasks::EventTaskRunStateChanged&) {
            if (std::this_thread::get_id() == raiser && !thrown.exchange(true))
                throw 42;
        });
    std::atomic<bool> added{false}, ran{false};
    // The run ends only once addTask has returned: its end would make the engine thread deliver
    // events, and one that delivers takes over what other threads defer meanwhile, this adding
    // thread's events included.
    EXPECT_THROW(engine.addTask(task([&](RunContext&) {
                                    waitFor([&] { return added.load(); });
                                    return ran = true;
                                }),
                                "q"),
                 int);
    added = true;
    // The engine goes on: the task was added and runs.
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    EXPECT_EQ(engine.addTask(task([](RunContext&) { return true; }), "q").id, 2);
}

TEST_F(TaskEngineTest, RepeatingTaskEndsWithALastCallbackWhenNoNextRunComes)
{
    engine.addQueue("q", 2);
    using Finishes = std::vector<std::pair<bool, bool>>; // success, last
    std::mutex mutex;
    std::map<std::string, Finishes> finishes;
    std::atomic<int> runs{0};
    auto record = [&](const std::string& name) {
        return [&, name](FinishContext& f) {
            std::lock_guard lock(mutex);
            finishes[name].emplace_back(f.success, f.lastFinishCallback);
        };
    };
    auto finishesOf = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return finishes[name];
    };

    // A cancel that comes while the finished callback runs: no next run, and a last call.
    TaskOptions repeating;
    repeating.setRepeatAfter(10ms, std::nullopt);
    const int cancelled = engine
                              .addTask(task(
                                           [&](RunContext&) {
                                               ++runs;
                                               return true;
                                           },
                                           [&, inner = record("cancelled")](FinishContext& f) mutable {
                                               inner(f);
                                               if (!f.lastFinishCallback) {
                                                   EXPECT_FALSE(engine.cancelTaskAsync(f.taskId));
                                               }
                                           },
                                           repeating),
                                       "q")
                              .id;
    ASSERT_TRUE(waitFor([&] { return finishesOf("cancelled").size() == 2; }));
    EXPECT_EQ(finishesOf("cancelled"), (Finishes{{true, false}, {false, true}}));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(engine.cancelTaskAsync(cancelled));

    // A repetition skipped because another run of its reference waits already.
    std::atomic<bool> letGo{false};
    TaskOptions referenced = repeating;
    referenced.reference = "r";
    engine.addTask(task(
                       [&](RunContext&) {
                           waitFor([&letGo] { return letGo.load(); });
                           return true;
                       },
                       record("skipped"), referenced),
                   "q");
    TaskOptions laterSameReference;
    laterSameReference.reference = "r";
    laterSameReference.setDelay(1h);
    ASSERT_TRUE(waitFor([&] { return engine.getTaskRunInfo(cancelled + 1).state == TaskRun::Running; }));
    EXPECT_FALSE(engine.addTask(task([](RunContext&) { return true; }, nullptr, laterSameReference), "q").existingTask);
    letGo = true;
    ASSERT_TRUE(waitFor([&] { return !finishesOf("skipped").empty(); }));
    EXPECT_EQ(finishesOf("skipped"), (Finishes{{true, true}}));
}

TEST_F(TaskEngineTest, ARepeatingTaskWhoseQueueIsEmptiedOrRemovedDuringItsFinishGetsOneLastCall)
{
    // The queue emptied or removed while the finished callback of a run runs: on the engine's
    // thread the run has left the running runs by then and no next run waits yet, so neither
    // the clear nor the removal sees the task. Its end must: no next run, and one last call.
    using Finishes = std::vector<std::pair<bool, bool>>; // success, last
    enum class Action { Clear, Remove };
    struct Case {
        const char* name;
        Action action;
        bool mayBlock;
    };
    std::mutex mutex;
    std::map<std::string, Finishes> finishes;
    const auto finishesOf = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return finishes[name];
    };
    for (const Case& c : {Case{"clearOnEngine", Action::Clear, false}, Case{"removeOnEngine", Action::Remove, false},
                          Case{"clearOwnThread", Action::Clear, true}, Case{"removeOwnThread", Action::Remove, true}}) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto q = engine.addQueueAndReturn(name, 1);
        std::promise<void> inFinish;
        std::promise<void> letGo;
        std::shared_future<void> released = letGo.get_future().share();
        TaskOptions repeating;
        repeating.setRepeatAfter(1h, std::nullopt); // a next run, once planned, waits
        auto repeated = task([](RunContext&) { return true; },
                             [&, name, released](FinishContext& f) {
                                 {
                                     std::lock_guard lock(mutex);
                                     finishes[name].emplace_back(f.success, f.lastFinishCallback);
                                 }
                                 if (!f.lastFinishCallback && finishesOf(name).size() == 1) {
                                     inFinish.set_value();
                                     released.wait();
                                 }
                             },
                             repeating);
        repeated->setFinishedCallbackMayBlock(c.mayBlock);
        const int id = engine.addTask(repeated, name).id;
        inFinish.get_future().wait();
        if (c.action == Action::Clear)
            q->clear();
        else
            q->removeAsync(); // the finish that may block still counts as running: not waited for here
        letGo.set_value();
        // Either the last call comes, or (the fault) a next run was planned behind the clear.
        // (Not asserted: the stop below must come before what the callbacks use goes.)
        EXPECT_TRUE(waitFor([&] { return finishesOf(name).size() == 2 || state(id) == TaskRun::Waiting; }));
        const bool planned = state(id) == TaskRun::Waiting;
        EXPECT_FALSE(planned) << "a next run was planned";
        EXPECT_EQ(finishesOf(name), (Finishes{{true, false}, {false, true}}));
        if (!planned) {
            EXPECT_TRUE(waitFor([&] { return c.action == Action::Clear ? q->empty() : !engine.queueExists(name); }));
        }
    }
    // Nothing of them was left to end at the stop: no call more.
    engine.stop();
    for (const char* name : {"clearOnEngine", "removeOnEngine", "clearOwnThread", "removeOwnThread"})
        EXPECT_EQ(finishesOf(name), (Finishes{{true, false}, {false, true}})) << name;
}

TEST_F(TaskEngineTest, ARunThePoolRefusesEndsAsFailedOnTheEngineThread)
{
    engine.addQueue("q", 1);
    // A stopping pool refuses new work, and waits meanwhile for the engine thread it runs.
    auto stopping = std::async(std::launch::async, [&] { pool->stop(); });
    ASSERT_TRUE(waitFor([&] { return messageOf([&] { pool->start([] {}, "probe"); }) != "(no exception)"; }));
    std::promise<std::pair<bool, std::thread::id>> finished;
    std::atomic<bool> ran{false};
    engine.addTask(task(
                       [&](RunContext&) {
                           ran = true;
                           return true;
                       },
                       [&](FinishContext& f) {
                           finished.set_value({f.success, std::this_thread::get_id()});
                       }),
                   "q");
    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const auto [success, thread] = result.get();
    EXPECT_FALSE(success);
    EXPECT_FALSE(ran);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_NE(log->getAndClear().find("could not be started"), std::string::npos);
    engine.stop();
    stopping.get();
}

TEST_F(TaskEngineTest, AFinishThatMayBlockHoldsOnlyItsOwnTask)
{
    engine.addQueue("slow", 1);
    engine.addQueue("other", 1);
    using Finishes = std::vector<std::pair<bool, bool>>; // success, last
    std::mutex mutex;
    Finishes finishes;
    std::set<std::thread::id> finishThreads;
    std::atomic<bool> letGo{false};
    TaskOptions repeating;
    repeating.setRepeatAfter(10ms, std::nullopt);
    auto slow = task([](RunContext&) { return true; },
                     [&](FinishContext& f) {
                         {
                             std::lock_guard lock(mutex);
                             finishes.emplace_back(f.success, f.lastFinishCallback);
                             finishThreads.insert(std::this_thread::get_id());
                         }
                         // Two minutes at most: an engine held up by this finish would hold its
                         // other runs and cancels that long, far beyond the bounds below.
                         waitFor([&letGo] { return letGo.load(); }, 120s);
                     },
                     repeating);
    slow->setFinishedCallbackMayBlock();
    const int slowId = engine.addTask(slow, "slow").id;
    const auto finishCount = [&] {
        std::lock_guard lock(mutex);
        return finishes.size();
    };
    ASSERT_TRUE(waitFor([&] { return finishCount() == 1; }));

    // Meanwhile the engine ends other runs, and a cancel of one of them returns once it has ended.
    std::atomic<bool> otherFinished{false};
    engine.addTask(task([](RunContext&) { return true; }, [&](FinishContext&) { otherFinished = true; }), "other");
    EXPECT_TRUE(waitFor([&] { return otherFinished.load(); }, 10s));
    const int endless = engine
                            .addTask(task([](RunContext& context) {
                                         waitFor([&context] { return context.canceled(); });
                                         return true;
                                     }),
                                     "other")
                            .id;
    ASSERT_TRUE(waitFor([&] { return state(endless) == TaskRun::Running; }));
    auto cancelled = std::async(std::launch::async, [&] { engine.cancelTask(endless); });
    EXPECT_EQ(cancelled.wait_for(10s), std::future_status::ready);

    // The task itself counts as running until its finish returns: its queue is not empty, and a
    // cancel asked now gets the last call after it, with no next run.
    EXPECT_EQ(state(slowId), TaskRun::Running);
    EXPECT_FALSE(engine.queue("slow", true)->empty());
    EXPECT_FALSE(engine.cancelTaskAsync(slowId));
    letGo = true;
    engine.cancelTask(slowId);
    ASSERT_TRUE(waitFor([&] { return finishCount() == 2; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(finishes, (Finishes{{true, false}, {false, true}}));
    EXPECT_EQ(finishThreads.count(engine.loopThread()), 0u);
}

TEST_F(TaskEngineTest, ARunWhoseFinishMayBlockEndsOnItsOwnThreadWithoutTheEngineThread)
{
    // The engine thread is held in a finished callback of its own; runs whose finish may block
    // end meanwhile: their thread processes the end and calls the finish itself.
    engine.addQueue("plain", 1);
    engine.addQueue("bus", 4);
    std::atomic<bool> holding{false}, letGo{false};
    engine.addTask(task([](RunContext&) { return true; },
                        [&](FinishContext&) {
                            holding = true;
                            waitFor([&letGo] { return letGo.load(); });
                        }),
                   "plain");
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::thread::id>> threads; // run, finish
    std::thread::id runThread;                                        // only one run at a time here
    for (int i = 0; i < 3; ++i) {
        auto mayBlock = task(
            [&](RunContext&) {
                std::lock_guard lock(mutex);
                runThread = std::this_thread::get_id();
                return true;
            },
            [&](FinishContext&) {
                std::lock_guard lock(mutex);
                threads.emplace_back(runThread, std::this_thread::get_id());
            });
        mayBlock->setFinishedCallbackMayBlock();
        const int id = engine.addTask(mayBlock, "bus").id;
        ASSERT_TRUE(waitFor([&] { return state(id) == TaskRun::Succeeded; })) << "held up by the engine thread";
    }
    letGo = true;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(threads.size(), 3u);
        for (const auto& [run, finish] : threads)
            EXPECT_EQ(run, finish);
    }

    // Stopped while many such runs are on their way: the stop ends them, and returns once every
    // finish has returned and released what its task holds.
    constexpr int Running = 32;
    engine.addQueue("wide", Running);
    const auto held = std::make_shared<int>(0);
    std::atomic<int> started{0}, arrived{0}, together{0}, finishing{0}, finished{0};
    for (int i = 0; i < Running; ++i) {
        auto mayBlock = task(
            [&, held](RunContext& context) {
                ++started;
                waitFor([&context] { return context.canceled(); });
                return true;
            },
            [&, held](FinishContext&) {
                ++finishing;
                ++arrived;
                // All run at once while the stop waits.
                if (waitFor([&] { return arrived.load() == Running; }))
                    ++together;
                --finishing;
                ++finished;
            });
        mayBlock->setFinishedCallbackMayBlock();
        engine.addTask(mayBlock, "wide");
    }
    ASSERT_TRUE(waitFor([&] { return started.load() == Running; }));
    engine.stop();
    EXPECT_EQ(finishing.load(), 0);
    EXPECT_EQ(finished.load(), Running);
    EXPECT_EQ(together.load(), Running);
    EXPECT_EQ(held.use_count(), 1) << "a task outlived the stop";
}

TEST_F(TaskEngineTest, CancellingAWaitingTaskDoesNotWaitForItsFinishThatMayBlock)
{
    // The stop, or a caller emptying a queue, cancels tasks still waiting: a finish that may block
    // runs on a thread of its own, and the canceller goes on meanwhile.
    engine.addQueue("q", 1);
    std::atomic<bool> letGo{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> onCancellersThread{false};
    const auto canceller = std::make_shared<std::thread::id>();
    TaskOptions later;
    later.setDelay(60s);
    auto waiting = task([](RunContext&) { return true; },
                        [&, canceller](FinishContext& f) {
                            onCancellersThread = std::this_thread::get_id() == *canceller;
                            EXPECT_TRUE(f.lastFinishCallback);
                            // Two minutes at most: a canceller that waited for this finish
                            // would wait that long, far beyond the bound below.
                            waitFor([&letGo] { return letGo.load(); }, 120s);
                            finished = true;
                        },
                        later);
    waiting->setFinishedCallbackMayBlock();
    const int id = engine.addTask(waiting, "q").id;
    auto cancelled = std::async(std::launch::async, [&] {
        *canceller = std::this_thread::get_id();
        engine.cancelTask(id);
    });
    EXPECT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(finished.load());
    letGo = true;
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
    EXPECT_FALSE(onCancellersThread.load());
}

namespace {

// Where a task's own code calls back into the engine: its run, its finish on the engine thread,
// or its finish on a pool thread of its own.
enum class From { Run, EngineFinish, OwnThreadFinish };

const char* nameOf(From from)
{
    return from == From::Run ? "run" : from == From::EngineFinish ? "engine finish" : "own-thread finish";
}

} // namespace

TEST_F(TaskEngineTest, ARunOrFinishRemovingItsOwnQueueDoesNotWaitForItself)
{
    for (const From from : {From::Run, From::EngineFinish, From::OwnThreadFinish}) {
        SCOPED_TRACE(nameOf(from));
        // Another run in flight beside it, whose end the engine thread must still process.
        engine.addQueue("own", 2);
        std::atomic<bool> neighbourEnded{false};
        engine.addTask(task(
                           [](RunContext& context) {
                               waitFor([&context] { return context.canceled(); });
                               return true;
                           },
                           [&](FinishContext&) { neighbourEnded = true; }),
                       "own");
        std::atomic<bool> returned{false};
        auto removeOwn = [&] {
            engine.removeQueue("own");
            returned = true;
        };
        auto removing = from == From::Run
                            ? task([&](RunContext&) {
                                  removeOwn();
                                  return true;
                              })
                            : task([](RunContext&) { return true; }, [&](FinishContext&) { removeOwn(); });
        removing->setFinishedCallbackMayBlock(from == From::OwnThreadFinish);
        engine.addTask(removing, "own");
        EXPECT_TRUE(waitFor([&] { return returned && neighbourEnded && !engine.queueExists("own"); }, 5s));
    }
}

TEST_F(TaskEngineTest, ARunOrFinishCancellingItsOwnTaskDoesNotWaitForItself)
{
    using Finishes = std::vector<std::pair<bool, bool>>; // success, last
    for (const From from : {From::Run, From::EngineFinish, From::OwnThreadFinish}) {
        SCOPED_TRACE(nameOf(from));
        engine.addQueue("q", 1);
        std::mutex mutex;
        Finishes finishes;
        std::atomic<int> runs{0};
        std::atomic<bool> returned{false};
        TaskOptions repeating;
        repeating.setRepeatAfter(10ms, std::nullopt);
        auto cancelling = task(
            [&](RunContext& context) {
                ++runs;
                if (from == From::Run) {
                    engine.cancelTask(context.id());
                    returned = true;
                }
                return true;
            },
            [&](FinishContext& f) {
                bool first = false;
                {
                    std::lock_guard lock(mutex);
                    finishes.emplace_back(f.success, f.lastFinishCallback);
                    first = finishes.size() == 1;
                }
                if (from != From::Run && first) {
                    engine.cancelTask(f.taskId);
                    returned = true;
                }
            },
            repeating);
        cancelling->setFinishedCallbackMayBlock(from == From::OwnThreadFinish);
        const int id = engine.addTask(cancelling, "q").id;
        ASSERT_TRUE(waitFor([&] { return returned.load(); }, 5s));
        // The cancel reaches the same run: no next run, and the task's last finish says so.
        const Finishes expected = from == From::Run ? Finishes{{true, true}} : Finishes{{true, false}, {false, true}};
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex);
            return finishes == expected;
        }));
        EXPECT_TRUE(waitFor([&] { return engine.queue("q", true)->empty(); }));
        EXPECT_EQ(runs, 1);
        EXPECT_NE(state(id), TaskRun::Waiting);
        engine.removeQueue("q");
    }
}

TEST_F(TaskEngineTest, AFinishCalledOnTheCancellingThreadHoldsUpNoOtherTasksEvents)
{
    // A stopping pool refuses the thread of its own for a cancelled task's finish that may block:
    // the cancelling thread calls it. Meanwhile another thread adds a task; its events must not
    // wait until that finish returns, as they would behind a thread that took the delivery over
    // before calling the finish.
    engine.addQueue("q", 1);
    StateRecorder recorder(*events);
    auto stopping = std::async(std::launch::async, [&] { pool->stop(); });
    ASSERT_TRUE(waitFor([&] { return messageOf([&] { pool->start([] {}, "probe"); }) != "(no exception)"; }));
    TaskOptions later;
    later.setDelay(1h);
    std::atomic<bool> finished{false}, seenMeanwhile{false};
    auto waiting =
        task([](RunContext&) { return true; },
             [&](FinishContext&) {
                 const int added =
                     std::async(std::launch::async, [&] {
                         return engine.addTask(task([](RunContext&) { return true; }, nullptr, later), "q").id;
                     }).get();
                 // Ten seconds at most: held up, the event comes only after this returns.
                 seenMeanwhile = waitFor([&] { return !recorder.of(added).empty(); }, 10s);
                 finished = true;
             },
             later);
    waiting->setFinishedCallbackMayBlock();
    const int id = engine.addTask(waiting, "q").id;
    EXPECT_TRUE(engine.cancelTaskAsync(id));
    ASSERT_TRUE(finished.load()) << "the finish was not called on the cancelling thread";
    EXPECT_TRUE(seenMeanwhile.load()) << "another task's event waited for this finish";
    EXPECT_TRUE(waitFor([&] {
        return recorder.of(id) == std::vector<int>{TaskRun::Waiting, TaskRun::Canceling, TaskRun::Failed};
    }));
    engine.stop();
    stopping.get();
}
