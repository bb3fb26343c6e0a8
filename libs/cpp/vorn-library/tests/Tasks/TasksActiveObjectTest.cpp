/*
 * Tests ActiveObjectHelper, which serves an object's calls from a single loop task that runs in an
 * engine task queue. Recorder::async sends each append to that loop task and returns a future;
 * because the string is only changed there, the appends run in the order they were made. The tests
 * cover a queue that does not exist, waiting for a free worker, what clearing the queue does,
 * destroying the object before its task starts, and a task reference that is already in use.
 */
#include "EngineFixture.h"
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Exception.h>
#include <Vorn/Tasks/ActiveObjectHelper.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>

#include <atomic>

using namespace std::chrono_literals;
using Vorn::Tasks::TaskRun;
using Vorn::Test::waitFor;

namespace {

class Recorder : public Vorn::Tasks::ActiveObjectHelper {
public:
    using ActiveObjectHelper::ActiveObjectHelper;
    std::future<std::string> append(std::string text)
    {
        // The lambda copies the text and reads m_text only on the loop task, and the future
        // carries the string as it stands after this append.
        return async([this, text] { return m_text += text; });
    }

private:
    std::string m_text;
};

struct TasksActiveObjectTest : EngineFixture {};

} // namespace

TEST_F(TasksActiveObjectTest, MissingQueueThrowsAndLeavesNothing)
{
    try {
        Recorder recorder(log, engine, "missing", "recorder");
        FAIL() << "must throw";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Task queue not found | name=missing");
    }
    // A failed construction adds no task to the engine: task 1 does not exist.
    EXPECT_EQ(engine.getTaskRunInfo(1).taskID, -1);
}

TEST_F(TasksActiveObjectTest, WaitsForAWorkerThenServesInOrderAndEndsSucceeded)
{
    // The queue has a single worker, which the blocker below keeps busy until it is released.
    engine.addQueue("q", 1);
    std::atomic<bool> release{false};
    engine.addTask(std::make_shared<Vorn::Tasks::Task>(
                       "blocker",
                       [&](Vorn::Tasks::RunContext&) {
                           while (!release)
                               std::this_thread::sleep_for(1ms);
                           return true;
                       },
                       nullptr),
                   "q");

    int loopTaskId = 0;
    {
        Recorder recorder(log, engine, "q", "recorder");
        // The blocker took the first task id, so the recorder's loop task is expected to have id
        // 2.
        loopTaskId = 2;
        auto a = recorder.append("a");
        auto b = recorder.append("b");
        EXPECT_EQ(a.wait_for(30ms), std::future_status::timeout); // its task has no worker yet
        EXPECT_EQ(engine.getTaskRunInfo(loopTaskId).state, TaskRun::Waiting);
        release = true;
        EXPECT_EQ(a.get(), "a");
        // The second append sees the first one's text, which shows that calls are served one at a
        // time and in order.
        EXPECT_EQ(b.get(), "ab");

        // Clearing the queue only asks the loop task to cancel; it keeps serving.
        engine.queue("q", true)->clear();
        EXPECT_EQ(engine.getTaskRunInfo(loopTaskId).state, TaskRun::Canceling);
        EXPECT_EQ(recorder.append("c").get(), "abc");
    }
    ASSERT_TRUE(
        waitFor([&] { return engine.getTaskRunInfo(loopTaskId).state & (TaskRun::Succeeded | TaskRun::Failed); }));
    EXPECT_EQ(engine.getTaskRunInfo(loopTaskId).state, TaskRun::Succeeded);
}

TEST_F(TasksActiveObjectTest, CancelledBeforeStartBreaksPromisesAndDestroysAtOnce)
{
    addBusyQueue("none");
    std::future<std::string> pending;
    {
        Recorder recorder(log, engine, "none", "recorder");
        pending = recorder.append("x");
        // The queue is cleared before the loop task starts. Destroying the recorder then breaks
        // the promise of the pending append, and get throws std::future_error.
        engine.queue("none", true)->clear();
    }
    EXPECT_THROW(pending.get(), std::future_error);
}

TEST_F(TasksActiveObjectTest, ExistingReferenceIsRefused)
{
    addBusyQueue("none");
    Vorn::Tasks::TaskOptions options;
    options.reference = "only";
    Recorder first(log, engine, "none", "first", options);
    // A second object with the same task reference is refused with GenericException. Clearing the
    // queue afterwards cancels the first object's task before that object is destroyed.
    EXPECT_THROW(Recorder(log, engine, "none", "second", options), Vorn::GenericException);
    engine.queue("none", true)->clear();
}
