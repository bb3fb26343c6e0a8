// What the "Tasks" stop does with the plug-ins' queues: drops what waits, waits for what runs,
// leaves "platform/services" alone, and gives up after its bound with an Error naming the tasks.
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Task.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <gtest/gtest.h>
#include <support/CaptureLog.h>
#include <support/TestSupport.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using Vorn::Test::waitFor;

struct TasksStopTest : ::testing::Test {
    std::shared_ptr<Vorn::Test::CaptureLog> log = std::make_shared<Vorn::Test::CaptureLog>();
    std::shared_ptr<Vorn::Async::Threads::Manager> pool =
        std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{10s});
    std::shared_ptr<Vorn::Events::Manager> events = std::make_shared<Vorn::Events::Manager>(log);
    std::shared_ptr<Vorn::Tasks::Manager> engine = std::make_shared<Vorn::Tasks::Manager>(pool, log, events);
    std::atomic<bool> released{false};
    std::atomic<int> running{0};
    std::atomic<int> ran{0};

    void SetUp() override
    {
        engine->start();
        engine->addQueue("platform/services", 2);
        engine->addQueue("work", 1);
    }
    void TearDown() override
    {
        released = true;
        engine->stop();
        pool->stop();
    }
    /// A task that runs until `released`.
    void addHeld(const std::string& name, const std::string& queue)
    {
        engine->addTask(std::make_shared<Vorn::Tasks::Task>(
                            name,
                            [this](Vorn::Tasks::RunContext&) {
                                ++running;
                                waitFor([this] { return released.load(); }, 30s);
                                ++ran;
                                return true;
                            },
                            Vorn::Tasks::Task::FinishedCallback()),
                        queue);
    }
    std::vector<Vorn::Test::CaptureLog::Record> recordsAt(Vorn::Log::Level level)
    {
        std::vector<Vorn::Test::CaptureLog::Record> found;
        for (const auto& record : log->records()) {
            if (record.level == level) {
                found.push_back(record);
            }
        }
        return found;
    }
};

TEST_F(TasksStopTest, GivesUpAfterItsBoundNamingWhatStillRuns)
{
    addHeld("service loop", "platform/services");
    addHeld("stuck", "work");
    addHeld("queued", "work"); // waits behind "stuck": one worker
    ASSERT_TRUE(waitFor([this] { return running == 2; }));

    VornPlatform::BootStepTasks::drain(*engine, *log, 300ms);
    const auto errors = recordsAt(Vorn::Log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Tasks still running at stop, the stop goes on without them");
    EXPECT_EQ(errors[0].data, "work: stuck, \n") << "the waiting run was dropped, the services queue is not waited for";

    // Once the task ends, the stop returns well before its bound, and quietly.
    released = true;
    const auto began = std::chrono::steady_clock::now();
    VornPlatform::BootStepTasks::drain(*engine, *log, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(recordsAt(Vorn::Log::Level::Error).size(), 1u);
    EXPECT_TRUE(waitFor([this] { return ran == 2; }));
    EXPECT_EQ(ran.load(), 2) << "\"queued\" never ran";
}

} // namespace
