#include <Vorn/App.h>
#include <Vorn/Console/SignalThread.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/ServiceLocator.h>
#include <Vorn/Strings.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/Platform/Platform.h>

#include <cstdio>
#include <cstdlib>

namespace VornPlatform {

std::atomic<bool> CmdApp::stopRequest{false};

namespace {

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

const char* const configFileOption = "c";

} // namespace

void installStopHandler(int argc, char** argv)
{
    // Only a run of the platform takes the stop over; the other commands end by the signal as any
    // program does.
    const std::string command = argc > 1 ? Vorn::toLower(argv[1]) : std::string();
    if (argc > 1 && command != "app" && command != "service") {
        return;
    }
    // Added before the signal thread starts, so that no signal it takes finds no handler. Asked by
    // nobody once the command's own handler is there (the latest added is asked first); until then it
    // keeps the request for the command, which ends its boot at once.
    Vorn::Console::SignalThread::addHandler([](int controlType) {
        if (controlType != Vorn::Console::SignalThread::CtrlC && controlType != Vorn::Console::SignalThread::Close &&
            controlType != Vorn::Console::SignalThread::Shutdown) {
            return false;
        }
        CmdApp::stopRequest = true;
        return true;
    });
    Vorn::Console::SignalThread::start();
}

Config configFromOptions(Vorn::Console::CmdLine::CmdLine& cmdLine, const std::string& appPath, bool winServiceMode)
{
    cmdLine.addValueOption(configFileOption);
    Config config;
    config.configFile = cmdLine.optionValue(configFileOption, appPath + "platform.ini");
    config.configFileGiven = cmdLine.isOptionSet(configFileOption);
    config.winServiceMode = winServiceMode;
    return config;
}

bool isStartOption(const std::string& word)
{
    // As the command line reads an option: its leading dashes dropped, any letter case.
    const size_t name = word.find_first_not_of('-');
    return name != std::string::npos && name > 0 && Vorn::toLower(word.substr(name)) == configFileOption;
}

CmdApp::CmdApp(Vorn::App& app, BootSteps steps) : m_app(app), m_steps(std::move(steps)) {}

CmdApp::~CmdApp() = default;

std::string CmdApp::usage()
{
    return "Usage: %shellCmdName% app [options]\n\nOptions:\n    -c path         Configuration file path. If it's not "
           "set, the default is platform.ini in the executable's directory.\n";
}

int CmdApp::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    const Config config = configFromOptions(cmdLine, m_app.appPath(), false);
    print(m_app.appNameVersion() + ". Powered by VORN Platform.\n" + std::string(55, '=') +
          "\nPress CTRL+C to stop.\n\n");

    Platform platform(*m_app.serviceLocator(), AppIdentity::of(m_app), m_steps);
    // Installed before the boot: a stop while the host boots (a PHP worker slow to start) ends the
    // boot as a stop, recorded and with the PID file removed, not the process by the signal. A
    // second one while a step that does not return holds that stop ends the process at once.
    const int handler = Vorn::Console::SignalThread::addHandler([&platform](int controlType) {
        switch (controlType) {
        case Vorn::Console::SignalThread::CtrlC:
        case Vorn::Console::SignalThread::CtrlBreak:
        case Vorn::Console::SignalThread::Close:
        case Vorn::Console::SignalThread::Shutdown:
            if (platform.endBootAtOnce()) {
                std::fflush(nullptr);
                std::_Exit(Platform::endedAtOnceExitCode);
            }
            stopRequest = true;
            platform.stopBoot();
            platform.wake();
            return true;
        default:
            return false;
        }
    });
    struct RemoveHandler {
        int id;
        ~RemoveHandler() { Vorn::Console::SignalThread::removeHandler(id); }
    } const removeHandler{handler};
    if (stopRequest.load()) {
        // Asked before this handler was there (installStopHandler): the boot ends as a stop at once.
        platform.stopBoot();
    }
    if (!platform.start(config)) {
        if (platform.stoppedWhileBooting()) {
            stopRequest = false;
            return platform.logLost() ? Platform::lostLogExitCode : 0;
        }
        return 1;
    }
    // Info: the console shows it, whatever the log file does after the boot, and the running
    // platform's default minimal level keeps it. Whoever stops the platform by a signal waits for it.
    platform.locator().get<Vorn::Log::ILog>()->info("Console stop handler installed");
    while (true) {
        if (stopRequest.exchange(false)) {
            print("\nStopping...\n\n");
            platform.stopAsync();
        }
        if (!platform.running()) {
            break;
        }
        // A poll every 250 ms at the latest; the stop request and the end of the stop wake it at once.
        platform.waitFor(std::chrono::milliseconds(250));
    }
    return platform.logLost() ? Platform::lostLogExitCode : 0;
}

} // namespace VornPlatform
