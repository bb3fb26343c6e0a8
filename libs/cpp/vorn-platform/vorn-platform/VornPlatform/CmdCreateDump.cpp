#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <VornPlatform/CmdCreateDump.h>

#include <string>

namespace VornPlatform {

CmdCreateDump::~CmdCreateDump() = default;

std::string CmdCreateDump::usage()
{
    return "Usage: %shellCmdName% createDump [options]\n\nOptions:\n    -p Process id\n    -f Folder path where the dump "
           "will be generated. By default in the current working directory.\n    -s File path where the information "
           "about an exception are stored\n";
}

int CmdCreateDump::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    cmdLine.addValueOption("p").addValueOption("f").addValueOption("s");
    if (!cmdLine.isOptionSet("p")) {
        return 99;
    }
    // std::stoi: a value without digits or out of range throws, which ends the command with 101.
    [[maybe_unused]] const int processId = std::stoi(cmdLine.optionValue("p", ""));
    [[maybe_unused]] const std::string folder = cmdLine.optionValue("f", Vorn::FileSystem::Path::currentPath());
    [[maybe_unused]] const std::string crashInfo = cmdLine.optionValue("s", "");
    throw Vorn::GenericException("Crash dumps are not available in this build");
}

} // namespace VornPlatform
