#include <Vorn/App.h>
#include <Vorn/Config/Config.h>
#include <Vorn/ServiceLocator.h>
#include <VornPlatform/CrashReporting/CrashReporter.h>
#include <VornPlatform/Platform/BootStepCrashReporter.h>

namespace VornPlatform {

BootStepCrashReporter::BootStepCrashReporter() : BootStep("CrashReporter") {}

BootStepCrashReporter::~BootStepCrashReporter() = default;

void BootStepCrashReporter::start()
{
    const auto platform = Vorn::App::m_singleton->serviceLocator()->get<Vorn::Config::Config>()->node("platform");
    const std::string folder = platform->value<std::string>("dataPath") + "/Logs";
    m_reporter = std::make_unique<CrashReporting::CrashReporter>(folder);
}

void BootStepCrashReporter::stop()
{
    if (m_reporter) {
        m_reporter->stop();
        m_reporter.reset();
    }
}

} // namespace VornPlatform
