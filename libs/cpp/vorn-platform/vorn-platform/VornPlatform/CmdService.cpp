#include <Vorn/Exception.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/CmdService.h>

namespace VornPlatform {

CmdService::~CmdService() = default;

std::string CmdService::usage()
{
    return "Usage: %shellCmdName% service [options]\n\nOptions:\n    -c path         Configuration file path. If it's "
           "not set, the default is platform.ini in the executable's directory.\n";
}

int CmdService::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    configFileOption(cmdLine);
    throw Vorn::GenericException("Service mode is not available in this build; run the \"app\" command");
}

} // namespace VornPlatform
