#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Console::Cmds {

/// A node of the command tree: a command or a group of commands, owned by its group.
class VORN_API Node {
public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    virtual ~Node();

    virtual std::string name() = 0;
    virtual void printCmdList() const = 0;

    void setParent(Node* parent) { m_parent = parent; }
    Node* parent() const { return m_parent; }
    /// The names from below the root down to this node, joined by blanks ("grp sub").
    std::string pathName();

private:
    Node* m_parent = nullptr;
};

} // namespace Vorn::Console::Cmds
