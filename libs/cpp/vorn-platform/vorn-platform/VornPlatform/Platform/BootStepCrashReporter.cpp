/*
 * Creates the crash reporter on start, with its dump folder under the configured data path, and
 * stops and destroys it on stop.
 */
#include <Vorn/Config/Config.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/CrashReporting/CrashReporter.h>
#include <VornPlatform/Platform/BootStepCrashReporter.h>

namespace VornPlatform {

BootStepCrashReporter::BootStepCrashReporter(Vorn::ServiceLocator& locator)
    : BootStep("CrashReporter"), m_locator(locator)
{
}

BootStepCrashReporter::~BootStepCrashReporter() = default;

void BootStepCrashReporter::start()
{
    const auto platform = m_locator.get<Vorn::Config::Config>()->node("platform");
    // The data path must already be in [platform]; for example, "/srv/vorn" gives
    // "/srv/vorn/Logs".
    const std::string folder = platform->value<std::string>("dataPath") + "/Logs";
    // No log registered yet (a step tested alone): the reporter has nobody to warn.
    const auto log = m_locator.has<Vorn::Log::ILog>() ? m_locator.get<Vorn::Log::ILog>() : nullptr;
    m_reporter = std::make_unique<CrashReporting::CrashReporter>(folder, log);
}

void BootStepCrashReporter::stop()
{
    // The pointer is empty before a start and after a stop, so a stop at either of those times
    // does nothing.
    if (m_reporter) {
        m_reporter->stop();
        m_reporter.reset();
    }
}

} // namespace VornPlatform
