#pragma once

#include <Vorn/Console/CmdLine/CmdLine.h>
#include <Vorn/Console/Cmds/Node.h>

namespace Vorn::Console::Cmds {

/// A command word of a console program: a one-line description, a help text (with the placeholders
/// %shellCmdName%, %description% and %name%) and the work, which returns the exit code.
class VORN_API Cmd : public Node {
public:
    ~Cmd() override;
    std::string name() override = 0;
    /// "  " and the path name padded to 22 characters, the description and a line end.
    void printCmdList() const override;
    virtual std::string description() = 0;
    virtual std::string usage() = 0;
    /// The command declares its options on the command line and reads them.
    virtual int execute(CmdLine::CmdLine& cmdLine) = 0;
};

} // namespace Vorn::Console::Cmds
