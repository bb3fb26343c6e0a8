// The "PHP Daemon" stop: the pool gets the configured [plugins.php] "stopTimeout" in whole seconds.
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Plugins/PhpDaemon/ProcessManager.h>

#include <chrono>
#include <vector>

namespace {

using VornPlatform::Plugins::PhpDaemon::ProcessManager;

/// The pool as the host runs it, noting the time each stop was given.
class StopRecordingPool : public ProcessManager {
public:
    void stop(std::chrono::seconds timeout) override
    {
        stops.push_back(timeout);
        ProcessManager::stop(timeout);
    }
    std::vector<std::chrono::seconds> stops;
};

TEST(BootStepPhpDaemonTest, StopGivesThePoolTheConfiguredTimeInWholeSeconds)
{
    struct Case {
        const char* setting;
        std::chrono::seconds given;
    };
    for (const Case& c : {Case{"stopTimeout=2500\n", std::chrono::seconds(2)}, Case{"", std::chrono::seconds(5)},
                          Case{"stopTimeout=999\n", std::chrono::seconds(0)}}) {
        SCOPED_TRACE(c.setting);
        Vorn::Test::TempDir dir;
        // Workers start on demand: none runs here, so the stop takes no time.
        Vorn::Test::writeFile(
            dir / "platform.ini",
            std::string("[plugins.php]\nphpDaemonWorkerScript=/bin/cat\nphpDaemonWorkerParams=worker.php\n") +
                c.setting);
        Vorn::ServiceLocator locator;
        locator.add<Vorn::Log::ILog>(std::make_shared<Vorn::Test::CaptureLog>());
        VornPlatform::BootStepConfig(locator, {(dir / "platform.ini").string(), false}, dir.path().string() + "/")
            .start();
        const auto pool = std::make_shared<StopRecordingPool>();
        locator.add<ProcessManager>(pool);
        VornPlatform::BootStepPhpDaemon step(locator);
        step.start();
        ASSERT_EQ(pool->state(), ProcessManager::State::Running);
        step.stop();
        EXPECT_EQ(pool->stops, std::vector<std::chrono::seconds>{c.given});
        EXPECT_EQ(pool->state(), ProcessManager::State::Stopped);
    }
}

} // namespace
