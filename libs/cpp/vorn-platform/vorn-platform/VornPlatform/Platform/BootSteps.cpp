#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <VornPlatform/Platform/BootPidFile.h>
#include <VornPlatform/Platform/BootStepApi.h>
#include <VornPlatform/Platform/BootStepBootLog.h>
#include <VornPlatform/Platform/BootStepConfig.h>
#include <VornPlatform/Platform/BootStepCrashReporter.h>
#include <VornPlatform/Platform/BootStepExceptionsLogger.h>
#include <VornPlatform/Platform/BootStepDataPath.h>
#include <VornPlatform/Platform/BootStepDataStore.h>
#include <VornPlatform/Platform/BootStepEvents.h>
#include <VornPlatform/Platform/BootStepLog.h>
#include <VornPlatform/Platform/BootStepMemCache.h>
#include <VornPlatform/Platform/BootStepMessages.h>
#include <VornPlatform/Platform/BootStepMetrics.h>
#include <VornPlatform/Platform/BootStepPhpDaemon.h>
#include <VornPlatform/Platform/BootStepPlugins.h>
#include <VornPlatform/Platform/BootStepServiceDiscovery.h>
#include <VornPlatform/Platform/BootStepTasks.h>
#include <VornPlatform/Platform/BootStepStartServices.h>
#include <VornPlatform/Platform/BootStepTasksEngine.h>
#include <VornPlatform/Platform/BootSteps.h>

#include <algorithm>

namespace VornPlatform {

namespace {

template <class Step>
BootSteps::Factory plain()
{
    return [](const BootContext&) { return std::make_unique<Step>(); };
}

} // namespace

BootSteps BootSteps::standard()
{
    BootSteps steps;
    steps.add("Configuration", [](const BootContext& context) { return std::make_unique<BootStepConfig>(context.config); })
        .add("DataPath", plain<BootStepDataPath>())
        .add("Exceptions Logger", plain<BootStepExceptionsLogger>())
        .add("CrashReporter", plain<BootStepCrashReporter>())
        .add("BootLog", plain<BootStepBootLog>())
        .add("CrashCheck", plain<BootPidFile>())
        .add("Events", plain<BootStepEvents>())
        .add("Cache", plain<BootStepMemCache>())
        .add("Tasks Engine",
             [](const BootContext& context) { return std::make_unique<BootStepTasksEngine>(context.threads); })
        .add("Messages", plain<BootStepMessages>())
        .add("DataStore", plain<BootStepDataStore>())
        .add("PHP Daemon", plain<BootStepPhpDaemon>())
        .add("Plugins",
             [](const BootContext& context) {
                 return std::make_unique<BootStepPlugins>(&context.platform, context.threads);
             })
        .add("ServiceDiscovery", plain<BootStepServiceDiscovery>())
        .add("Tasks", plain<BootStepTasks>())
        .add("API", plain<BootStepApi>())
        .add("PlatformLog", plain<BootStepLog>())
        .add("Services", plain<BootStepStartServices>())
        .add("Metrics Monitor",
             [](const BootContext& context) { return std::make_unique<BootStepMetrics>(context.threads); });
    return steps;
}

BootSteps& BootSteps::add(std::string name, Factory factory)
{
    m_entries.push_back(Entry{std::move(name), std::move(factory)});
    return *this;
}

std::vector<BootSteps::Entry>::iterator BootSteps::find(const std::string& name)
{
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
    m_entries.insert(at + 1, Entry{std::move(name), std::move(factory)});
    return *this;
}

bool BootSteps::remove(const std::string& name)
{
    return std::erase_if(m_entries, [&](const Entry& entry) { return entry.name == name; }) != 0;
}

std::vector<std::string> BootSteps::names() const
{
    std::vector<std::string> names;
    for (const Entry& entry : m_entries) {
        names.push_back(entry.name);
    }
    return names;
}

} // namespace VornPlatform
