#pragma once

#include <exception>
#include <Vorn/App.h>
#include <Vorn/Console/CmdLine/CmdLine.h>

namespace Vorn::Console {

/// The frame of a console program: turns the arguments of the program's entry into the process
/// command line, runs the program and reports errors in red on the console.
class VORN_API ConsoleApp : public App {
public:
    ConsoleApp();
    ~ConsoleApp() override;

    /// The program's entry: starts the signal thread, then initInstance, run and exitInstance.
    int main(int argc, char** argv);

    bool initInstance() override;
    int run() override;
    virtual void reportError(const std::string& text);
    virtual void printBanner() const;
    virtual void printHelp() const;

    /// The exception's type name, ": " and its message, through reportError(text).
    void reportError(const std::exception& e);
    const CmdLine::CmdLine& cmdLine() const { return m_cmdLine; }

    /// True when a debugger traces the process (exceptions are then rethrown after the report).
    static bool debuggerPresent();

protected:
    /// Writes UTF-8 text to standard output.
    static void print(const std::string& text);

    CmdLine::CmdLine m_cmdLine;
};

} // namespace Vorn::Console
