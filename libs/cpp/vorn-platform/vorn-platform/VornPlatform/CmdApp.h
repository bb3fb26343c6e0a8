#pragma once

#include <atomic>
#include <Vorn/App.h>
#include <Vorn/Console/Cmds/Cmd.h>
#include <VornPlatform/Config.h>
#include <VornPlatform/Platform/BootSteps.h>

namespace VornPlatform {

/// "app": runs the platform in the console until Ctrl+C, Ctrl+Break, a hang-up or SIGTERM.
class CmdApp : public Vorn::Console::Cmds::Cmd {
public:
    /// `app` is the running application: its service locator and identity serve the platform.
    explicit CmdApp(Vorn::App& app, BootSteps steps = BootSteps::standard());
    ~CmdApp() override;
    std::string name() override { return "app"; }
    std::string description() override { return "Run in the application mode"; }
    std::string usage() override;
    int execute(Vorn::Console::CmdLine::CmdLine& cmdLine) override;

    /// The console stop request, set by the control handler (or, before the command runs, by the
    /// handler of installStopHandler) and cleared by the console loop.
    static std::atomic<bool> stopRequest;

private:
    Vorn::App& m_app;
    BootSteps m_steps;
};

/// The first thing a run of the platform ("app", "service" or no command) does: takes SIGTERM,
/// SIGINT and SIGHUP over (Vorn::Console::SignalThread) and keeps a stop they ask in
/// CmdApp::stopRequest until the command's own handler takes them, so that a stop at the very
/// start ends the boot as a stop, not the process by the signal. Other commands are left alone.
void installStopHandler(int argc, char** argv);

/// The start parameters from the "-c" option of "app" and "service": the configuration file,
/// platform.ini beside the executable when not given.
Config configFromOptions(Vorn::Console::CmdLine::CmdLine& cmdLine, const std::string& appPath, bool winServiceMode);

/// Whether the word is an option that configFromOptions reads ("-c", "--c"), in any letter case.
bool isStartOption(const std::string& word);

} // namespace VornPlatform
