/*
 * Carries out install and uninstall: each parses its command line, then enables or disables
 * Vorn::System::LocalDumps, prints a success line and returns 0.
 */
#include <Vorn/System/LocalDumps.h>
#include <VornPlatform/CmdInstall.h>

#include <cstdio>

namespace VornPlatform {

CmdInstall::~CmdInstall() = default;
CmdUninstall::~CmdUninstall() = default;

int CmdInstall::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    // Parsed before the change, so if parsing throws, the dump setting stays untouched.
    cmdLine.parse();
    Vorn::System::LocalDumps().enable();
    std::fputs("Installation successful\n", stdout);
    return 0;
}

int CmdUninstall::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    cmdLine.parse();
    Vorn::System::LocalDumps().disable();
    std::fputs("Uninstallation successful\n", stdout);
    return 0;
}

} // namespace VornPlatform
