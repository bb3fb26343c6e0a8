#include <Vorn/App.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Log/EventLog.h>
#include <VornPlatform/CmdCreateDump.h>
#include <VornPlatform/CrashReporting/DumpGenerator.h>

#include <charconv>
#include <csignal>
#include <stdexcept>
#include <string>

namespace VornPlatform {

CmdCreateDump::~CmdCreateDump() = default;

std::string CmdCreateDump::usage()
{
    return "Usage: %shellCmdName% createDump [options]\n\nOptions:\n    -p Process id\n    -f Folder path where the "
           "dump "
           "will be generated. By default in the current working directory.\n    -s File path where the information "
           "about an exception are stored\n";
}

int CmdCreateDump::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    cmdLine.addValueOption("p").addValueOption("f").addValueOption("s");
    if (!cmdLine.isOptionSet("p")) {
        // Shown with the command's usage, exit 99.
        throw Vorn::Console::CmdLine::SyntaxErrorException("the process id (-p) is required");
    }
    // A value without digits or out of range ends the command with 101, named as the option it is.
    const std::string processText = cmdLine.optionValue("p", "");
    // The whole value, digits only: "123abc" or "-5" must not dump another process than the one meant.
    int processId = 0;
    const char* const end = processText.data() + processText.size();
    const auto [stop, failure] = std::from_chars(processText.data(), end, processId);
    if (processText.empty() || processText.front() == '-' || failure == std::errc::invalid_argument || stop != end) {
        throw Vorn::GenericException(
            Vorn::format("The process id (-p) is not a number | value=%s", processText.c_str()));
    }
    if (failure == std::errc::result_out_of_range || processId <= 0) {
        throw Vorn::GenericException(
            Vorn::format("The process id (-p) is out of range | value=%s", processText.c_str()));
    }
    const std::string folder = cmdLine.optionValue("f", Vorn::FileSystem::Path::currentPath());
    const std::string crashInfo = cmdLine.optionValue("s", "");
    // Past a file size limit (ulimit -f) a write must fail, so that the incomplete dump is deleted
    // and the failure reported, instead of the signal ending the writer and leaving a truncated
    // dump no debugger can read.
    ::signal(SIGXFSZ, SIG_IGN);
    try {
        CrashReporting::DumpGenerator(processId).create(folder, crashInfo);
    } catch (const std::exception& e) {
        // Started by a crashing platform (a service has no console), the dump's failure goes to the
        // system log too; the console gets it as every command's failure.
        Vorn::Log::EventLog eventLog;
        eventLog.setEventSource(Vorn::App::m_singleton->appName());
        eventLog.error(e.what());
        throw;
    }
    return 0;
}

} // namespace VornPlatform
