#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/TimeSource.h>
#include <VornPlatform/Platform/BootStep.h>

#include <memory>

namespace Vorn {
class ServiceLocator;
}

namespace VornPlatform {

/// "PlatformLog": ends the boot log. The platform log goes to the first "LogWriter" service (or to
/// the console only) and its minimal level follows "services.PlatformLog.minimalLevel". From the
/// moment the platform's stop begins, the boot-log file takes the shutdown at every level, beside
/// the log writer until this step stops.
class BootStepLog : public BootStep {
public:
    /// `time` measures the stop's writer limit; the system's clocks when none is given.
    explicit BootStepLog(Vorn::ServiceLocator& locator, std::shared_ptr<Vorn::TimeSource> time = nullptr)
        : BootStep("PlatformLog"), m_locator(locator), m_time(time ? std::move(time) : Vorn::TimeSource::real())
    {
    }
    void start() override;
    void stop() override;
    void beginStop() override;
    /// How long the stop waits for the log writer to take what it was handed, from the start of
    /// the stop; a writer still busy then is left behind and the stop goes on.
    static constexpr std::chrono::milliseconds writerStopLimit = std::chrono::seconds(5);
    std::chrono::milliseconds stopLimit() const override { return writerStopLimit; }

private:
    Vorn::ServiceLocator& m_locator;
    const std::shared_ptr<Vorn::TimeSource> m_time;
    Vorn::Events::Connection m_levelWatch;
    bool m_shutdownLogBegun = false;
    std::chrono::steady_clock::time_point m_stopBegan;
};

} // namespace VornPlatform
