#include <VornPlatform/CmdApp.h>
#include <VornPlatform/CmdService.h>
#include <VornPlatform/WinService.h>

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
    ::WinService service(m_app, configFromOptions(cmdLine, m_app.appPath(), true), m_steps);
    // The service's result is the exit code: it is all the service manager looks at.
    return static_cast<int>(service.dispatchScmCommands());
}

} // namespace VornPlatform
