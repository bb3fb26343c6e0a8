/*
 * Builds the host's standard boot order and lets callers edit it by step name before the boot
 * runs. Each entry pairs a display name with a factory that builds the step from a BootContext
 * when the boot begins. add, insertBefore and insertAfter return the list itself, so calls chain
 * as in standard(). Lookups by name go through find, which throws for an unknown name before
 * anything changes. No method checks for duplicate names.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <VornPlatform/Platform/BootPidFile.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepCrashReporter.h>
#include <VornPlatform/Platform/BootStepDataPath.h>
#include <VornPlatform/Platform/BootStepDataStore.h>
#include <VornPlatform/Platform/BootStepEvents.h>
#include <VornPlatform/Platform/BootStepExceptionsLogger.h>
#include <VornPlatform/Platform/BootStepLog.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/Platform/BootStepMessages.h>
#include <VornPlatform/Platform/BootStepMetrics.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootSteps.h>
#include <VornPlatform/Platform/BootStepServiceDiscovery.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>

#include <algorithm>

namespace VornPlatform {

namespace {

/// A step that needs only the service locator it looks up and registers in.
template <class Step> BootSteps::Factory withLocator()
{
    // The lambda captures nothing and hands the step the context's locator by reference, so the
    // step must not outlive that locator.
    return [](const BootContext& context) { return std::make_unique<Step>(context.locator); };
}

} // namespace

BootSteps BootSteps::standard()
{
    BootSteps steps;
    // The order matters: "Tasks Engine" registers the task engine in the locator when it starts,
    // and "Tasks", further down, works on that engine's queues.
    steps
        .add("Configuration",
             [](const BootContext& context) {
                 // The only step that also gets the configuration and the program's folder.
                 return std::make_unique<BootStepConfig>(context.locator, context.config, context.app.path);
             })
        .add("DataPath", withLocator<BootStepDataPath>())
        .add("Exceptions Logger", withLocator<BootStepExceptionsLogger>())
        .add("CrashReporter", withLocator<BootStepCrashReporter>())
        .add("BootLog", withLocator<BootStepBootLog>())
        .add("CrashCheck", withLocator<BootPidFile>())
        .add("Events", withLocator<BootStepEvents>())
        .add("Cache", withLocator<BootStepMemCache>())
        .add("Tasks Engine",
             [](const BootContext& context) {
                 // No time source is passed, so the step falls back to the system's clocks.
                 return std::make_unique<BootStepTasksEngine>(context.locator, context.threads);
             })
        .add("Messages", withLocator<BootStepMessages>())
        .add("DataStore", withLocator<BootStepDataStore>())
        .add("PHP Daemon", withLocator<BootStepPhpDaemon>())
        .add("Plugins",
             [](const BootContext& context) {
                 // The platform is passed by address, together with the version and the shared
                 // thread manager.
                 return std::make_unique<BootStepPlugins>(context.locator, context.app.version, &context.platform,
                                                          context.threads);
             })
        .add("ServiceDiscovery", withLocator<BootStepServiceDiscovery>())
        .add("Tasks", withLocator<BootStepTasks>())
        .add("API", withLocator<BootStepApi>())
        .add("PlatformLog", withLocator<BootStepLog>())
        .add("Services", withLocator<BootStepStartServices>())
        .add("Metrics Monitor", [](const BootContext& context) {
            return std::make_unique<BootStepMetrics>(context.locator, context.threads);
        });
    return steps;
}

BootSteps& BootSteps::add(std::string name, Factory factory)
{
    // Appends without looking at names: a duplicate is kept, and later lookups by that name find
    // only the first one.
    m_entries.push_back(Entry{std::move(name), std::move(factory)});
    return *this;
}

std::vector<BootSteps::Entry>::iterator BootSteps::find(const std::string& name)
{
    // A linear search that returns the first entry with the name.
    const auto found =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.name == name; });
    if (found == m_entries.end()) {
        throw Vorn::NotFoundException(Vorn::format("Boot step not found | name=%s", name.c_str()));
    }
    return found;
}

BootSteps& BootSteps::insertBefore(const std::string& existing, std::string name, Factory factory)
{
    const auto at = find(existing);
    m_entries.insert(at, Entry{std::move(name), std::move(factory)});
    return *this;
}

BootSteps& BootSteps::insertAfter(const std::string& existing, std::string name, Factory factory)
{
    const auto at = find(existing);
    // at + 1 is end() when the found step is last, which vector insert accepts, so the new step is
    // appended.
    m_entries.insert(at + 1, Entry{std::move(name), std::move(factory)});
    return *this;
}

bool BootSteps::remove(const std::string& name)
{
    // Erases every entry with the name, not just the first; erase_if returns how many went, so two
    // duplicates removed still give true.
    return std::erase_if(m_entries, [&](const Entry& entry) { return entry.name == name; }) != 0;
}

std::vector<std::string> BootSteps::names() const
{
    // Copies the names in boot order, duplicates included.
    std::vector<std::string> names;
    for (const Entry& entry : m_entries) {
        names.push_back(entry.name);
    }
    return names;
}

} // namespace VornPlatform
