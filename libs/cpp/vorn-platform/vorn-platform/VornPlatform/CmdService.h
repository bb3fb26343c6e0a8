#pragma once

#include <Vorn/App.h>
#include <Vorn/Console/Cmds/Cmd.h>
#include <VornPlatform/Platform/BootSteps.h>

namespace VornPlatform {

/// "service": runs the platform under the system's service manager.
class CmdService : public Vorn::Console::Cmds::Cmd {
public:
    /// `app` is the running application: its service locator and identity serve the platform.
    explicit CmdService(Vorn::App& app, BootSteps steps = BootSteps::standard());
    ~CmdService() override;
    /// Exit code of the command started outside systemd.
    static constexpr int notStartedBySystemdExitCode = 101;

    std::string name() override { return "service"; }
    std::string description() override { return "Run as a systemd service (Type=notify)"; }
    std::string usage() override;
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;

private:
    Vorn::App& m_app;
    BootSteps m_steps;
};

} // namespace VornPlatform
