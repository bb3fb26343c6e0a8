#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

namespace CrashReporting {
class CrashReporter;
}

/// "CrashReporter": starts the crash reporter with the dump folder "<dataPath>/Logs"; its stop
/// ends the reporter's watcher.
class BootStepCrashReporter : public BootStep {
public:
    explicit BootStepCrashReporter(Vorn::ServiceLocator& locator);
    ~BootStepCrashReporter() override;
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    std::unique_ptr<CrashReporting::CrashReporter> m_reporter;
};

} // namespace VornPlatform
