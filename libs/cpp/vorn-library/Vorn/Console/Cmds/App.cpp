/*
 * Runs a console program whose first words pick a command from a tree of command groups. run asks
 * the root for the node the words lead to; a command gets the remaining words as its own command
 * line, anything else prints the command list. Exceptions from the command are reported and turned
 * into exit codes, but rethrown when a debugger is present.
 */
#include <Vorn/Console/Cmds/App.h>
#include <Vorn/Console/Cmds/CmdHelp.h>
#include <Vorn/FileSystem/Path.h>

namespace Vorn::Console::Cmds {

App::App() : m_root("") {}

App::~App() = default;

App& App::addCmd(std::unique_ptr<Node>&& node, bool isDefault)
{
    Node* added = node.get();
    m_root.addCmd(std::move(node));
    // A node whose name was taken stays with the caller, who destroys it: never point at it.
    const bool inserted = node == nullptr;
    if (isDefault && inserted) {
        // A group given as default casts to null, clearing any earlier default command.
        m_defaultCmd = dynamic_cast<Cmd*>(added);
    }
    return *this;
}

Cmd* App::cmd(const std::vector<std::string>& words) const
{
    return dynamic_cast<Cmd*>(m_root.node(words, 0).first);
}

const std::string& App::shellCmdName() const
{
    if (m_shellCmdName.empty()) {
        // Computed on the first call and cached in the mutable member.
        m_shellCmdName = FileSystem::Path::parseFilenameWithoutExtension(FileSystem::Path::stdExePath().string());
    }
    return m_shellCmdName;
}

void App::printCmdList() const
{
    printBanner();
    print("\nUsage: " + shellCmdName() + " [command] [arguments] [options]\n\nList of commands:\n");
    m_root.printCmdList();
    if (m_defaultCmd != nullptr) {
        print("\nDefault command \"" + m_defaultCmd->pathName() + "\" is execute when the command line is empty.\n");
    }
}

bool App::initInstance()
{
    setAppIdentityFromSelf();
    m_root.addCmd(std::make_unique<CmdHelp>());
    return true;
}

int App::run()
{
    CmdLine::CmdLine commandLine;
    const std::vector<std::string>& words = m_cmdLine.rawArgs();
    Cmd* command = nullptr;
    if (words.empty()) {
        command = m_defaultCmd;
    } else {
        const auto [node, index] = m_root.node(words, 0);
        command = dynamic_cast<Cmd*>(node);
        if (command != nullptr) {
            // The command's own arguments start one past the index the lookup returned.
            commandLine.setCmdLine(std::vector<std::string>(words.begin() + static_cast<long>(index) + 1, words.end()));
        }
    }
    if (command == nullptr) {
        printCmdList();
        return 99;
    }
    try {
        return command->execute(commandLine);
    } catch (const CmdLine::SyntaxErrorException& e) {
        const std::string message = e.what();
        // An empty exception message gives the plain "Invalid usage"; the command's help follows.
        reportError(message.empty() ? "Invalid usage" : "Invalid usage: " + message);
        print("\n");
        CmdHelp::printCmdHelp(*command);
        if (debuggerPresent()) {
            throw;
        }
        return 99;
    } catch (const std::exception& e) {
        reportError(e);
        if (debuggerPresent()) {
            throw;
        }
        return 101;
    } catch (...) {
        // Not a standard exception: reported as one with a fixed text.
        reportError("std::exception: Unexpected exception");
        if (debuggerPresent()) {
            throw;
        }
        return 101;
    }
}

} // namespace Vorn::Console::Cmds
