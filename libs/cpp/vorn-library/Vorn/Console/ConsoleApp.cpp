/*
 * Runs a console program's life cycle. main starts the signal thread, calls initInstance, copies
 * the arguments after the program name into m_cmdLine, calls run and then exitInstance, returning
 * 1 if initialisation fails. The default run declares option "h" and prints the banner and help
 * when it is set. Errors are written between two colour changes.
 */
#include <Vorn/Console/AnsiColor.h>
#include <Vorn/Console/ConsoleApp.h>
#include <Vorn/Console/SignalThread.h>
#include <Vorn/Reflection/TypeName.h>

#include <cstdio>
#include <fstream>
#include <typeinfo>

namespace Vorn::Console {

ConsoleApp::ConsoleApp() = default;
ConsoleApp::~ConsoleApp() = default;

int ConsoleApp::main(int argc, char** argv)
{
    // Comes first so that threads started later, including any from initInstance, inherit the
    // blocked signal mask.
    SignalThread::start();
    if (!initInstance()) {
        // exitInstance runs even when initialisation fails.
        exitInstance();
        return 1;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    m_cmdLine.setCmdLine(args);
    const int result = run();
    exitInstance();
    return result;
}

bool ConsoleApp::initInstance()
{
    setAppIdentityFromSelf();
    return true;
}

int ConsoleApp::run()
{
    try {
        m_cmdLine.addSimpleOption("h");
    } catch (const std::exception& e) {
        reportError(e);
        // Under a debugger the exception propagates after its report instead of ending as exit
        // code 1.
        if (debuggerPresent()) {
            throw;
        }
        return 1;
    }
    if (m_cmdLine.isOptionSet("h")) {
        printBanner();
        print("\n");
        printHelp();
    }
    return 0;
}

void ConsoleApp::reportError(const std::string& text)
{
    std::fflush(stdout);
    AnsiColor::set(stdout, 12);
    print("ERROR: " + text + "\n");
    AnsiColor::set(stdout, 7);
    std::fflush(stdout);
}

void ConsoleApp::reportError(const std::exception& e)
{
    reportError(Reflection::typeName(typeid(e)) + ": " + e.what());
}

void ConsoleApp::printBanner() const
{
    print(appNameVersion() + "\n");
}

void ConsoleApp::printHelp() const {}

bool ConsoleApp::debuggerPresent()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // A prefix test. The 10 characters of "TracerPid:" are cut off, and stoi skips the blanks
        // before the number; a nonzero tracer id means the process is traced. Without /proc the
        // stream fails and the result is false.
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::stoi(line.substr(10)) != 0;
        }
    }
    return false;
}

void ConsoleApp::print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace Vorn::Console
