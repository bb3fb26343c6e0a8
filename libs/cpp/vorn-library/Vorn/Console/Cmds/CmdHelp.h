#pragma once

#include <Vorn/Console/Cmds/Cmd.h>

namespace Vorn::Console::Cmds {

/// The built-in "help": the list of commands, or the help text of one command.
class VORN_API CmdHelp : public Cmd {
public:
    ~CmdHelp() override;
    std::string name() override { return "help"; }
    std::string description() override;
    std::string usage() override;
    int execute(CmdLine::CmdLine& cmdLine) override;

    /// Writes the command's usage with %shellCmdName%, %description% and %name% filled in.
    static void printCmdHelp(Cmd& cmd);
};

} // namespace Vorn::Console::Cmds
