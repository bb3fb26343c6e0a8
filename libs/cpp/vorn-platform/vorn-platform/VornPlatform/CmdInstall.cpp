#include <Vorn/Exception.h>
#include <VornPlatform/CmdInstall.h>

namespace VornPlatform {

CmdInstall::~CmdInstall() = default;
CmdUninstall::~CmdUninstall() = default;

int CmdInstall::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    cmdLine.parse();
    throw Vorn::GenericException("Local crash dumps are not available in this build");
}

int CmdUninstall::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    cmdLine.parse();
    throw Vorn::GenericException("Local crash dumps are not available in this build");
}

} // namespace VornPlatform
