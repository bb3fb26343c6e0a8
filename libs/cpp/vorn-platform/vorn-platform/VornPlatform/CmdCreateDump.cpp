#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <VornPlatform/CmdCreateDump.h>
#include <VornPlatform/CrashReporting/DumpGenerator.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace VornPlatform {

namespace {

/// A decimal int as the standard conversion reads it (leading blanks, sign, trailing text
/// allowed), failing with the runtime's full texts rather than libstdc++'s bare "stoi".
int parseInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) {
        throw std::invalid_argument("invalid stoi argument");
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<int>(value);
}

} // namespace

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
    // A value without digits or out of range throws, which ends the command with 101.
    const int processId = parseInt(cmdLine.optionValue("p", ""));
    const std::string folder = cmdLine.optionValue("f", Vorn::FileSystem::Path::currentPath());
    const std::string crashInfo = cmdLine.optionValue("s", "");
    CrashReporting::DumpGenerator(processId).create(folder, crashInfo);
    return 0;
}

} // namespace VornPlatform
