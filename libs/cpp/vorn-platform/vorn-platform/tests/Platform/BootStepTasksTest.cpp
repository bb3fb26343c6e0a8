// The "Tasks" stop: waiting work of the plug-in queues is dropped, running work is waited for,
// with a Warning naming it while it runs and an Error when the wait gives up.
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/Platform/BootStepTasks.h>

#include <atomic>
#include <thread>

namespace {

TEST(BootStepTasksTest, DropsWaitingWorkAndWaitsBoundedForRunningWork)
{
    Vorn::ServiceLocator locator;
    auto log = std::make_shared<Vorn::Test::CaptureLog>();
    locator.add<Vorn::Log::ILog>(log);
    auto threads = std::make_shared<Vorn::Async::Threads::Manager>(log, Vorn::Async::Threads::Options{});
    auto events = std::make_shared<Vorn::Events::Manager>(log);
    auto engine = std::make_shared<Vorn::Tasks::Manager>(threads, log, events);
    locator.add<Vorn::Tasks::Manager>(engine);
    engine->start();
    engine->addQueue("platform/services", 2);
    engine->addQueue("work", 2);

    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> waitingRan{false};
    engine->addTask(std::make_shared<Vorn::Tasks::Task>(
                        "stubborn",
                        [&](Vorn::Tasks::RunContext&) {
                            started = true;
                            while (!release) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            }
                            return true;
                        },
                        nullptr),
                    "work");
    auto later = std::make_shared<Vorn::Tasks::Task>(
        "later", [&](Vorn::Tasks::RunContext&) { return waitingRan = true; }, nullptr);
    later->setOptions(Vorn::Tasks::TaskOptions().setDelay(std::chrono::seconds(60)));
    engine->addTask(later, "work");
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return started.load(); }));

    VornPlatform::BootStepTasks step(locator, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
    const auto before = std::chrono::steady_clock::now();
    step.stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    std::string logged;
    EXPECT_TRUE(Vorn::Test::waitFor([&] {
        logged += log->getAndClear();
        return logged.find("Tasks still running at stop") != std::string::npos;
    }));
    EXPECT_NE(logged.find("Some tasks are taking long to finish work: stubborn, "), std::string::npos) << logged;
    // The description did not change: one Warning, not one every period.
    EXPECT_EQ(logged.find("Some tasks are taking long"), logged.rfind("Some tasks are taking long")) << logged;

    // Once nothing runs any more, the stop returns at once.
    release = true;
    ASSERT_TRUE(Vorn::Test::waitFor([&] { return engine->queue("work", true)->empty(); }));
    VornPlatform::BootStepTasks(locator).stop();
    EXPECT_FALSE(waitingRan.load());

    engine->stop();
    threads->stop();
    locator.clear();
}

} // namespace
