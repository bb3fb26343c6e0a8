#pragma once

#include <Vorn/Console/Cmds/CmdGroup.h>
#include <Vorn/Console/ConsoleApp.h>

namespace Vorn::Console::Cmds {

class Cmd;

/// A console program made of command words. Exit codes: the command's own result; 99 for an empty
/// command line without a default command, words that name no command or a syntax error; 101 for
/// any other exception from the command.
class VORN_API App : public ConsoleApp {
public:
    App();
    ~App() override;

    /// Adds the node to the root group; with `isDefault`, a command becomes the default command
    /// (only when it was added: a node whose name is taken leaves the default as it was).
    App& addCmd(std::unique_ptr<Node>&& node, bool isDefault = false);
    Cmd* cmd(const std::vector<std::string>& words) const;
    /// The executable's file name without its extension.
    const std::string& shellCmdName() const;
    /// The banner, the usage line and the list of commands.
    void printCmdList() const;
    const CmdGroup& root() const { return m_root; }

    bool initInstance() override;
    int run() override;

private:
    CmdGroup m_root;
    mutable std::string m_shellCmdName;
    Cmd* m_defaultCmd = nullptr;
};

} // namespace Vorn::Console::Cmds
