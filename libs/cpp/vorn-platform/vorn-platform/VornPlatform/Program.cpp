#include <Vorn/Console/Cmds/App.h>
#include <Vorn/System/LibraryThread.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/CmdCreateDump.h>
#include <VornPlatform/CmdInstall.h>
#include <VornPlatform/CmdService.h>
#include <VornPlatform/Plugins/Manager.h>
#include <VornPlatform/Program.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace VornPlatform {

namespace {

/// The command application with the conventions of a Linux program on top: "--help" and
/// "--version" answer and exit 0, and a word that names no command is named in the error.
class ProgramApp : public Vorn::Console::Cmds::App {
public:
    int run() override
    {
        const std::vector<std::string>& words = cmdLine().rawArgs();
        if (words.size() == 1 && (words.front() == "--help" || words.front() == "-h")) {
            printCmdList();
            return 0;
        }
        if (words.size() == 1 && words.front() == "--version") {
            print(appNameVersion() + "\n");
            return 0;
        }
        if (!words.empty() && cmd(words) == nullptr) {
            const bool isOption = words.front().rfind('-', 0) == 0;
            if (isOption && !isStartOption(words.front())) {
                // No command takes it: pointing to "app" would only move the error there.
                reportError("Unknown option | option=" + words.front());
            } else {
                reportError("Unknown command | command=" + words.front());
            }
            if (isStartOption(words.front())) {
                // An option where the command belongs: the default command's.
                std::string line = shellCmdName() + " app";
                for (const std::string& word : words) {
                    line += " " + word;
                }
                print("Options follow the command, for example: " + line + "\n");
            }
            print("\n");
        }
        return App::run();
    }
};

} // namespace

int runProgram(int argc, char** argv, BootSteps steps)
{
    // First: a stop signal from here on ends the boot as a stop, however early it comes.
    installStopHandler(argc, argv);
    // Past a file size limit (ulimit -f, LimitFSIZE=) a write fails with EFBIG and is reported as the
    // log's or the file's loss; the default action would end the host in the middle of its stop with
    // nothing said. Children get the default back (ChildSetup).
    ::signal(SIGXFSZ, SIG_IGN);
    // The main thread is the host's like the threads it starts: what it might call for nobody in
    // particular fails closed (the start and the stop run on the platform's thread, as the host).
    Vorn::System::LibraryThread::prepare(Vorn::Platform::Caller::unknown(), "");
    ProgramApp app;
    app.addCmd(std::make_unique<CmdApp>(app, steps), true)
        .addCmd(std::make_unique<CmdService>(app, std::move(steps)))
        .addCmd(std::make_unique<CmdInstall>())
        .addCmd(std::make_unique<CmdUninstall>())
        .addCmd(std::make_unique<CmdCreateDump>());
    const int exitCode = app.main(argc, argv);
    if (Plugins::Manager::pluginsLeftRunning()) {
        // A plug-in's call still runs in its code: the normal exit would destroy the plug-in's
        // static objects under it, and their destructors call a platform that has stopped.
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    return exitCode;
}

} // namespace VornPlatform
