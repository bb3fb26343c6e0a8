/*
 * Declares the console commands "install" and "uninstall", which switch the program's local crash
 * dumps on and off; each gives a fixed name, description and usage text with no options, and does
 * its work in execute.
 */
#pragma once

#include <Vorn/Console/Cmds/Cmd.h>

namespace VornPlatform {

/// "install": switches the local crash dumps of the executable on.
class CmdInstall : public Vorn::Console::Cmds::Cmd {
public:
    ~CmdInstall() override;
    std::string name() override { return "install"; }
    std::string description() override { return "Switches local crash dumps of the program on"; }
    std::string usage() override { return "Usage: %shellCmdName% install [options]\n\nOptions:\n"; }
    // Always returns 0 when it finishes; any failure can only leave it as an exception.
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;
};

/// "uninstall": switches them off.
class CmdUninstall : public Vorn::Console::Cmds::Cmd {
public:
    ~CmdUninstall() override;
    std::string name() override { return "uninstall"; }
    std::string description() override { return "Switches local crash dumps of the program off"; }
    std::string usage() override { return "Usage: %shellCmdName% uninstall [options]\n\nOptions:\n"; }
    // Mirrors CmdInstall::execute, disabling instead of enabling.
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;
};

} // namespace VornPlatform
