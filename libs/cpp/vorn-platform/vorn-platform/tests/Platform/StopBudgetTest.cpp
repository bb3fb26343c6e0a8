// The stop's budget: the sum of the limits the standard steps state, held against the service
// unit's TimeoutStopSec with the default settings and with the shipped configurations.
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/System/UnitFile.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootSteps.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/Platform.h>
#include <VornPlatform/Platform/StopLimit.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;

std::chrono::seconds timeoutStopSec(const std::string& unit)
{
    std::smatch match;
    EXPECT_TRUE(std::regex_search(unit, match, std::regex(R"(\nTimeoutStopSec=(\d+)\n)"))) << unit;
    return std::chrono::seconds(match.empty() ? 0 : std::stoi(match[1]));
}

TEST(StopBudgetTest, TheServiceUnitWaitsForTheBootsLongestWait)
{
    // The boot waits for a PHP worker's first answer up to the response time-out (10 minutes
    // shipped): the unit's 90 s default ended such a boot before its own limit did.
    const fs::path root = fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../..";
    const auto timeoutStartSec = [](const std::string& unit) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(unit, match, std::regex(R"(\nTimeoutStartSec=(\d+)\n)"))) << unit;
        return std::chrono::seconds(match.empty() ? 0 : std::stoi(match[1]));
    };
    const std::chrono::seconds shipped =
        timeoutStartSec(Vorn::Test::readFile(root / "cmake" / "vorn-platform.service.in"));
    Vorn::System::UnitFile::Definition definition;
    definition.name = "vorn-platform";
    definition.executable = "/usr/bin/VornPlatform";
    EXPECT_EQ(timeoutStartSec(Vorn::System::UnitFile::text(definition)), shipped);
    EXPECT_GE(shipped, std::chrono::milliseconds(VornPlatform::BootStepPhpDaemon::defaultResponseTimeoutMs) +
                           std::chrono::seconds(60));
    EXPECT_NE(Vorn::Test::readFile(root / "docs" / "deploying.md")
                  .find("\nTimeoutStartSec=" + std::to_string(shipped.count()) + "\n"),
              std::string::npos);
}

TEST(StopBudgetTest, DefaultBudgetFitsTheServiceUnitsStopTimeout)
{
    const fs::path root = fs::path(VORN_PLATFORM_TEST_SOURCE_DIR) / "../../../../..";
    const std::chrono::seconds shipped =
        timeoutStopSec(Vorn::Test::readFile(root / "cmake" / "vorn-platform.service.in"));
    Vorn::System::UnitFile::Definition definition;
    definition.name = "vorn-platform";
    definition.executable = "/usr/bin/VornPlatform";
    const std::chrono::seconds installed = timeoutStopSec(Vorn::System::UnitFile::text(definition));
    ASSERT_GT(shipped.count(), 0);
    EXPECT_EQ(installed, shipped);

    for (const std::string config : {"", "config/platform.ini", "config/installed/platform.ini"}) {
        SCOPED_TRACE(config.empty() ? "no configuration" : config);
        Vorn::ServiceLocator locator;
        locator.add<Vorn::Log::ILog>(std::make_shared<Vorn::Test::CaptureLog>());
        if (!config.empty()) {
            VornPlatform::BootStepConfig(locator, {(root / config).string(), false}, "/opt/vorn/").start();
        }
        const VornPlatform::AppIdentity app{"VornPlatform", Vorn::Version(), "/opt/vorn/"};
        VornPlatform::Platform platform(locator, app);
        const VornPlatform::Config start{"", false};
        const VornPlatform::BootContext context{start, nullptr, platform, locator, app};
        std::vector<std::unique_ptr<VornPlatform::BootStep>> steps;
        // Kept in a variable: a range over a member of a temporary outlives the temporary.
        const VornPlatform::BootSteps standard = VornPlatform::BootSteps::standard();
        for (const auto& entry : standard.entries()) {
            steps.push_back(entry.factory(context));
            // The services' stops call into plug-ins, which may not return: their step is bounded too.
            if (entry.name == "Services") {
                EXPECT_EQ(steps.back()->stopLimit(), VornPlatform::BootStepStartServices::defaultStopLimit);
            }
        }
        // The PHP pool's stop counts once the pool runs, which no step here has started.
        const auto budget = VornPlatform::stopBudget(steps, locator) +
                            std::chrono::milliseconds(VornPlatform::BootStepPhpDaemon::defaultStopTimeoutMs);
        // Each waiting step states a limit of its own: the budget is more than the room for the
        // quick steps and the thread pool's wait.
        EXPECT_GT(budget, VornPlatform::quickStepsStopRoom + VornPlatform::defaultThreadsStopLimit);
        EXPECT_LE(budget, shipped) << budget.count() << " ms";
    }
}

} // namespace
