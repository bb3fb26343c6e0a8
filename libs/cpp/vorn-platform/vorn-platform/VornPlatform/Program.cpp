#include <Vorn/Console/Cmds/App.h>
#include <VornPlatform/CmdApp.h>
#include <VornPlatform/CmdCreateDump.h>
#include <VornPlatform/CmdInstall.h>
#include <VornPlatform/CmdService.h>
#include <VornPlatform/Program.h>

namespace VornPlatform {

int runProgram(int argc, char** argv, BootSteps steps)
{
    Vorn::Console::Cmds::App app;
    app.addCmd(std::make_unique<CmdApp>(steps), true)
        .addCmd(std::make_unique<CmdService>(std::move(steps)))
        .addCmd(std::make_unique<CmdInstall>())
        .addCmd(std::make_unique<CmdUninstall>())
        .addCmd(std::make_unique<CmdCreateDump>());
    return app.main(argc, argv);
}

} // namespace VornPlatform
