#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>
#include <Vorn/Console/Cmds/Node.h>

namespace Vorn::Console::Cmds {

/// A word that groups further commands. Children are keyed by their lower-cased names; the first
/// node added under a name wins.
class VORN_API CmdGroup : public Node {
public:
    explicit CmdGroup(std::string_view name);
    ~CmdGroup() override;

    std::string name() override { return m_name; }
    /// The lines of the children, in key order; a group has no line of its own.
    void printCmdList() const override;

    /// Takes the node unless its name is taken; a node not taken stays with the caller.
    CmdGroup& addCmd(std::unique_ptr<Node>&& node);
    /// The node named by the words from `start` on, descending into groups, and the index of its word.
    std::pair<Node*, size_t> node(const std::vector<std::string>& words, size_t start) const;

private:
    std::string m_name;
    std::map<std::string, std::unique_ptr<Node>> m_children;
};

} // namespace Vorn::Console::Cmds
