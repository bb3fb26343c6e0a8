#pragma once

#include <Vorn/Events/Connection.h>
#include <VornPlatform/Platform/BootStep.h>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "PlatformLog": ends the boot log. The platform log goes to the first "LogWriter" service (or to
/// the console only) and its minimal level follows "services.PlatformLog.minimalLevel"; the stop
/// switches back to the boot-log file for the shutdown.
class BootStepLog : public BootStep {
public:
    explicit BootStepLog(Vorn::ServiceLocator& locator) : BootStep("PlatformLog"), m_locator(locator) {}
    void start() override;
    void stop() override;

private:
    Vorn::ServiceLocator& m_locator;
    Vorn::Events::Connection m_levelWatch;
};

} // namespace VornPlatform
