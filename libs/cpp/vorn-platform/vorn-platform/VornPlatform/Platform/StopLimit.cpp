#include <Vorn/App.h>
#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/StopLimit.h>

namespace VornPlatform {

std::chrono::milliseconds stopLimit(const char* section, const char* key, std::chrono::milliseconds defaultLimit)
{
    Vorn::ServiceLocator& locator = *Vorn::App::m_singleton->serviceLocator();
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

std::chrono::milliseconds stopBudget()
{
    using std::chrono::milliseconds;
    // Two API servers, each bounded on its own; the PHP workers' own stop time-out.
    return 2 * stopLimit("server", "stopLimit", BootStepApi::defaultStopLimit) +
           stopLimit("tasks", "stopLimit", BootStepTasks::defaultStopLimit) +
           std::chrono::seconds(BootStepPlugins::unloadTimeoutSeconds) +
           stopLimit("plugins", "stopLimit", BootStepPlugins::defaultStopLimit) +
           stopLimit("plugins.php", "stopTimeout", std::chrono::seconds(30)) +
           stopLimit("tasks", "engineStopLimit", BootStepTasksEngine::defaultStopLimit) +
           stopLimit("threads", "stopLimit", defaultThreadsStopLimit) + std::chrono::seconds(10);
}

} // namespace VornPlatform
