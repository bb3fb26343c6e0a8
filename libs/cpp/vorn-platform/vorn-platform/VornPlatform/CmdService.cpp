#include <Vorn/Console/Cmds/App.h>
#include <Vorn/Exception.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/CmdService.h>
#include <VornPlatform/WinService.h>

#include <cstdlib>

namespace VornPlatform {

CmdService::CmdService(Vorn::App& app, BootSteps steps) : m_app(app), m_steps(std::move(steps)) {}

CmdService::~CmdService() = default;

std::string CmdService::usage()
{
    return "Usage: %shellCmdName% service [options]\n\nOptions:\n    -c path         Configuration file path. If it's "
           "not set, the default is platform.ini in the executable's directory.\n";
}

int CmdService::execute(Vorn::Console::CmdLine::CmdLine& cmdLine)
{
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    if (notifySocket == nullptr || notifySocket[0] == '\0') {
        // Started from a shell: say what the command is for and what to run instead.
        auto* console = dynamic_cast<Vorn::Console::Cmds::App*>(&m_app);
        const std::string text = "The service command runs under systemd, in a unit of Type=notify (NOTIFY_SOCKET is "
                                 "not set). From a shell, run the host with: " +
                                 (console != nullptr ? console->shellCmdName() : std::string("VornPlatform")) +
                                 " app -c <file>";
        if (console != nullptr) {
            console->reportError(text);
            return notStartedBySystemdExitCode;
        }
        throw Vorn::GenericException(text);
    }
    ::WinService service(m_app, configFromOptions(cmdLine, m_app.appPath(), true), m_steps);
    // The service's result is the exit code: it is all the service manager looks at.
    return static_cast<int>(service.dispatchScmCommands());
}

} // namespace VornPlatform
