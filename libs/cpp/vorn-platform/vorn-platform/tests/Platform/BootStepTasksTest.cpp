// The "Tasks" stop: waiting work of the plug-in queues is dropped, running work is waited for,
// with a Warning naming it while it runs and an Error when the wait gives up.
#include "support/CaptureLog.h"
#include "support/ManualClock.h"
#include "support/TaskEngineParts.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Events/Manager.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Tasks/Manager.h>
#include <Vorn/Tasks/Queue.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStepTasks.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// Covers two cases. One uses shortened periods on the real clock; the other uses the shipped stop
// limit on a manual clock, so that the test does not actually wait for it.
TEST(BootStepTasksTest, DropsWaitingWorkAndWaitsBoundedForRunningWork)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds warningPeriod;
        std::chrono::milliseconds limit;
        bool onManualClock; // the step's clock moved by the test, so the shipped limits take no time
    };
    for (const Case& c :
         {Case{"shortened, real time", std::chrono::milliseconds(100), std::chrono::milliseconds(500), false},
          Case{"shipped limits", std::chrono::seconds(10), VornPlatform::BootStepTasks::defaultStopLimit, true}}) {
        SCOPED_TRACE(c.name);
        // Each case builds its own locator and engine. The host queue and a "work" queue are
        // created, each with two workers.
        Vorn::ServiceLocator locator;
        Vorn::Test::TaskEngineParts<> parts;
        const auto& engine = parts.engine;
        locator.add<Vorn::Log::ILog>(parts.log);
        locator.add<Vorn::Tasks::Manager>(engine);
        engine->start();
        engine->addQueue("platform/services", 2);
        engine->addQueue("work", 2);

        std::atomic<bool> release{false};
        std::atomic<bool> started{false};
        std::atomic<bool> waitingRan{false};
        // The "stubborn" task blocks until release is set, with a 5-minute cap. It is the running
        // work that the stop has to wait for.
        engine->addTask(std::make_shared<Vorn::Tasks::Task>(
                            "stubborn",
                            [&](Vorn::Tasks::RunContext&) {
                                started = true;
                                Vorn::Test::waitFor([&release] { return release.load(); }, std::chrono::minutes(5));
                                return true;
                            },
                            nullptr),
                        "work");
        // The 60-second delay keeps "later" waiting in its queue. The stop must drop it rather
        // than run it.
        auto later = std::make_shared<Vorn::Tasks::Task>(
            "later", [&](Vorn::Tasks::RunContext&) { return waitingRan = true; }, nullptr);
        later->setOptions(Vorn::Tasks::TaskOptions().setDelay(std::chrono::seconds(60)));
        engine->addTask(later, "work");
        // The test waits until the stubborn task is running before stopping. Otherwise the task
        // could still count as waiting work and be dropped.
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return started.load(); }));

        const std::shared_ptr<Vorn::TimeSource> clock =
            c.onManualClock ? std::make_shared<Vorn::Test::ManualClock>() : Vorn::TimeSource::real();
        VornPlatform::BootStepTasks step(locator, c.warningPeriod, c.limit, clock);
        const auto before = clock->steadyTime();
        // The stop blocks until the limit, so it runs on another thread while this thread moves
        // the manual clock.
        std::future<void> stopped = std::async(std::launch::async, [&] { step.stop(); });
        if (c.onManualClock) {
            // advanceUntil steps the manual clock forward until the stop has returned. It fails if
            // the stop never returns.
            EXPECT_TRUE(static_cast<Vorn::Test::ManualClock&>(*clock).advanceUntil(
                [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        }
        stopped.get();
        // The stop gives up no earlier than the limit, measured on the step's own clock.
        EXPECT_GE(clock->steadyTime() - before, c.limit);
        std::string logged;
        // The log is read repeatedly and the pieces are accumulated, because the Error at the end
        // of the stop may arrive after the stop has returned.
        EXPECT_TRUE(Vorn::Test::waitFor([&] {
            logged += parts.log->getAndClear();
            return logged.find("Tasks still running at stop") != std::string::npos;
        }));
        EXPECT_NE(logged.find("Some tasks are taking long to finish work: stubborn, "), std::string::npos) << logged;
        // The description did not change: one Warning, not one every period.
        EXPECT_EQ(logged.find("Some tasks are taking long"), logged.rfind("Some tasks are taking long")) << logged;

        // Once nothing runs any more, the stop returns at once.
        release = true;
        // Once released, the stubborn task finishes. The queue counts as empty when the task is
        // done, since "later" has been dropped.
        ASSERT_TRUE(Vorn::Test::waitFor([&] { return engine->queue("work", true)->empty(); }));
        // A step with its default limits now returns at once. waitingRan stays false, which shows
        // the delayed task never ran.
        VornPlatform::BootStepTasks(locator).stop();
        EXPECT_FALSE(waitingRan.load());

        // The engine stops before its thread pool, and the locator's references are released last.
        engine->stop();
        parts.pool->stop();
        locator.clear();
    }
}

} // namespace
