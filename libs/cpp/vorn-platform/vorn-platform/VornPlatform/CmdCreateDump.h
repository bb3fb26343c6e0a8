#pragma once

#include <Vorn/Console/Cmds/Cmd.h>

namespace VornPlatform {

/// "createdump": writes a dump of another process (-p pid, -f folder, -s crash-information file).
class CmdCreateDump : public Vorn::Console::Cmds::Cmd {
public:
    ~CmdCreateDump() override;
    std::string name() override { return "createdump"; }
    std::string description() override { return "Create a dump of running application"; }
    std::string usage() override;
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;
};

} // namespace VornPlatform
