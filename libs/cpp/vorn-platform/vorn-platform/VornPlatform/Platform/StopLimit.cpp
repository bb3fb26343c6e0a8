/*
 * Helpers for the platform's stop. They read each wait's time limit from the configuration, sum
 * the limits into an overall stop budget, and ask the shared thread pool whether all work still
 * running is work the stop gave up on. Every lookup goes through the ServiceLocator. A missing
 * Config falls back to the default limit, and a missing pool means nothing counts as given up.
 */
#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Config/Config.h>
#include <Vorn/Config/SettingCheck.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <Vorn/Tasks/Queue.h>
#include <VornPlatform/Platform/BootStep.h>
#include <VornPlatform/Platform/StopLimit.h>

namespace VornPlatform {

std::chrono::milliseconds configuredStopLimit(Vorn::ServiceLocator& locator, const char* section, const char* key,
                                              std::chrono::milliseconds defaultLimit)
{
    // No Config registered: the default applies without reading anything.
    if (!locator.has<Vorn::Config::Config>()) {
        return defaultLimit;
    }
    // "plugins.php" is the section "php" inside "plugins".
    std::shared_ptr<Vorn::Config::Node> node = locator.get<Vorn::Config::Config>();
    for (const std::string& name : Vorn::explode(section, ".")) {
        // Once a section is missing, node stays null for the remaining names and the default is
        // returned.
        node = node ? node->find(name) : nullptr;
    }
    return node ? Vorn::Config::timeLimit(*node, key, defaultLimit) : defaultLimit;
}

void StopLimitSetting::read(Vorn::ServiceLocator& locator)
{
    m_read = configuredStopLimit(locator, m_section, m_key, m_default);
}

std::chrono::milliseconds StopLimitSetting::get(Vorn::ServiceLocator& locator) const
{
    // Before read() the configuration is consulted on every call, so a change made before the step
    // starts is seen; afterwards the boot's value is kept.
    return m_read ? *m_read : configuredStopLimit(locator, m_section, m_key, m_default);
}

std::chrono::milliseconds stopBudget(const std::vector<std::unique_ptr<BootStep>>& steps, Vorn::ServiceLocator& locator)
{
    return stopBudget(steps, configuredStopLimit(locator, "threads", "stopLimit", defaultThreadsStopLimit));
}

std::chrono::milliseconds stopBudget(const std::vector<std::unique_ptr<BootStep>>& steps,
                                     std::chrono::milliseconds threadsLimit)
{
    std::chrono::milliseconds budget = threadsLimit;
    for (const auto& step : steps) {
        budget += step->stopLimit();
    }
    // Example: a thread pool limit of 5 s and two steps stating 10 s and 20 s give 5 + 10 + 20 + 5
    // = 40 s.
    return budget + quickStepsStopRoom;
}

std::shared_ptr<Vorn::Async::Threads::Manager> sharedPool(Vorn::ServiceLocator& locator)
{
    return locator.has<Vorn::Async::Threads::Manager>() ? locator.get<Vorn::Async::Threads::Manager>() : nullptr;
}

void giveUpOn(Vorn::ServiceLocator& locator, const std::vector<std::thread::id>& threads)
{
    if (const auto pool = sharedPool(locator)) {
        pool->giveUp(threads);
    }
}

bool onlyGivenUpWorkLeft(Vorn::ServiceLocator& locator, const std::vector<std::shared_ptr<Vorn::Tasks::Queue>>& queues)
{
    const auto pool = sharedPool(locator);
    if (!pool) {
        return false;
    }
    bool anyRunning = false;
    for (const auto& queue : queues) {
        for (const std::thread::id thread : queue->runningThreads()) {
            // A run that has not begun yet has no thread, and nobody gave up on it.
            if (!pool->givenUp(thread)) {
                return false;
            }
            anyRunning = true;
        }
    }
    // False when nothing runs at all, so empty queues do not count as only given-up work.
    return anyRunning;
}

} // namespace VornPlatform
