/*
 * Implements the built-in help command. With no arguments it prints the list of every command.
 * Otherwise it looks the words up in the application's command tree and prints the banner and that
 * command's usage text with its placeholders filled in.
 */
#include <Vorn/Console/Cmds/App.h>
#include <Vorn/Console/Cmds/CmdHelp.h>

#include <cstdio>

namespace Vorn::Console::Cmds {

namespace {

/// Replaces every placeholder, scanning on after each inserted text.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    // Each search resumes after the inserted value, so a value that itself contains the
    // placeholder is not replaced again and cannot loop. For example, "%name%" → "x %name%" is
    // replaced once.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

App& application()
{
    // The reference cast throws std::bad_cast when the singleton is not a Cmds::App.
    return dynamic_cast<App&>(*Vorn::App::m_singleton);
}

} // namespace

CmdHelp::~CmdHelp() = default;

std::string CmdHelp::description()
{
    return "Show all commands or help for the given command";
}

std::string CmdHelp::usage()
{
    return "Usage: %shellCmdName% help [command]\n\nWhen no command is given, it shows the list of all available "
           "commands.\nWhen a command is given it shows a detailed description of the command.\n";
}

void CmdHelp::printCmdHelp(Cmd& cmd)
{
    std::string text = cmd.usage();
    replaceAll(text, "%shellCmdName%", application().shellCmdName());
    replaceAll(text, "%description%", cmd.description());
    replaceAll(text, "%name%", cmd.pathName());
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int CmdHelp::execute(CmdLine::CmdLine& cmdLine)
{
    cmdLine.parse();
    App& app = application();
    if (cmdLine.argCount() == 0) {
        app.printCmdList();
        return 0;
    }
    // The lookup starts at the first raw argument. A word naming a group, or no node at all, gives
    // no Cmd, so the list is printed and the exit code is 1.
    auto* cmd = dynamic_cast<Cmd*>(app.root().node(cmdLine.rawArgs(), 0).first);
    if (cmd == nullptr) {
        app.printCmdList();
        return 1;
    }
    app.printBanner();
    std::fwrite("\n", 1, 1, stdout);
    printCmdHelp(*cmd);
    return 0;
}

} // namespace Vorn::Console::Cmds
