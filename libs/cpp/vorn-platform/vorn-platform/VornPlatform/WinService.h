#pragma once

#include <Vorn/App.h>
#include <Vorn/System/WinService.h>
#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/BootSteps.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace VornPlatform {
class Platform;
}

/// The host as a system service: run() starts the platform on the service thread, reports running
/// once the platform has booted (a boot that fails or is stopped never reports it), and polls it
/// every 250 ms until it has stopped; the stop control only posts the platform's stop.
class WinService : public Vorn::System::WinService {
public:
    WinService(Vorn::App& app, VornPlatform::Config config, VornPlatform::BootSteps steps);
    ~WinService() override;

protected:
    /// 0 after a normal stop, 1 when the platform did not start.
    uint32_t run() override;
    uint32_t onStop() override;
    uint32_t onPreShutdown() override;
    /// A second stop while a step that does not return holds the boot's stop ends the process at
    /// once (Platform::endBootAtOnce), the service manager told it stopped.
    void onStopRepeated() override;
    bool reportsRunningBeforeRun() const override { return false; }

private:
    /// What a boot's wait is given beyond its own limit when the service manager is told the boot
    /// goes on: the steps after it.
    static constexpr std::chrono::milliseconds bootMargin{60000};

    void reportStartFailure(const std::string& error);

    Vorn::App& m_app;
    const VornPlatform::Config m_config;
    const VornPlatform::BootSteps m_steps;
    // The stop control arrives on the signal thread; the platform is created on the service thread.
    std::mutex m_mutex;
    bool m_stopRequested = false;
    std::unique_ptr<VornPlatform::Platform> m_platform;
};
