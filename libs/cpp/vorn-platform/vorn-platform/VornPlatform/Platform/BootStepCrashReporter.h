#pragma once

#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace VornPlatform {

namespace CrashReporting {
class CrashReporter;
}

/// "CrashReporter": starts the crash reporter with the dump folder "<dataPath>/Logs"; its stop
/// ends the reporter's watcher.
class BootStepCrashReporter : public BootStep {
public:
    BootStepCrashReporter();
    ~BootStepCrashReporter() override;
    void start() override;
    void stop() override;

private:
    std::unique_ptr<CrashReporting::CrashReporter> m_reporter;
};

} // namespace VornPlatform
