#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/StopLimit.h>

namespace VornPlatform {

std::chrono::milliseconds stopLimit(Vorn::ServiceLocator& locator, const char* section, const char* key,
                                    std::chrono::milliseconds defaultLimit)
{
    if (!locator.has<Vorn::Config::Config>()) {
        return defaultLimit;
    }
    // "plugins.php" is the section "php" inside "plugins".
    std::shared_ptr<Vorn::Config::Node> node = locator.get<Vorn::Config::Config>();
    for (const std::string& name : Vorn::explode(section, ".")) {
        node = node ? node->find(name) : nullptr;
    }
    return node ? node->value<std::chrono::milliseconds>(key, defaultLimit) : defaultLimit;
}

std::chrono::milliseconds stopBudget(Vorn::ServiceLocator& locator)
{
    using std::chrono::milliseconds;
    // Two API servers, each bounded on its own; the PHP workers' own stop time-out.
    return 2 * stopLimit(locator, "server", "stopLimit", BootStepApi::defaultStopLimit) +
           stopLimit(locator, "tasks", "stopLimit", BootStepTasks::defaultStopLimit) +
           std::chrono::seconds(BootStepPlugins::unloadTimeoutSeconds) +
           stopLimit(locator, "plugins", "stopLimit", BootStepPlugins::defaultStopLimit) +
           stopLimit(locator, "plugins.php", "stopTimeout", std::chrono::seconds(30)) +
           stopLimit(locator, "tasks", "engineStopLimit", BootStepTasksEngine::defaultStopLimit) +
           stopLimit(locator, "threads", "stopLimit", defaultThreadsStopLimit) + std::chrono::seconds(10);
}

} // namespace VornPlatform
