#pragma once

#include <Vorn/Console/Cmds/Cmd.h>
#include <VornPlatform/Platform/BootSteps.h>

namespace VornPlatform {

/// "service": runs the platform under the system's service manager.
class CmdService : public Vorn::Console::Cmds::Cmd {
public:
    explicit CmdService(BootSteps steps = BootSteps::standard());
    ~CmdService() override;
    std::string name() override { return "service"; }
    std::string description() override { return "Run as a systemd service (Type=notify)"; }
    std::string usage() override;
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;

private:
    BootSteps m_steps;
};

} // namespace VornPlatform
