/*
 * Holds one level of the command tree. addCmd hangs a node under this group by its lower-cased
 * name, printCmdList prints the children in key order, and node walks a word list down through
 * nested groups to the node it names.
 */
#include <Vorn/Console/Cmds/CmdGroup.h>
#include <Vorn/Strings.h>

namespace Vorn::Console::Cmds {

CmdGroup::CmdGroup(std::string_view name) : m_name(name) {}

CmdGroup::~CmdGroup() = default;

void CmdGroup::printCmdList() const
{
    for (const auto& [key, child] : m_children) {
        child->printCmdList();
    }
}

CmdGroup& CmdGroup::addCmd(std::unique_ptr<Node>&& node)
{
    node->setParent(this);
    std::string key = toLower(node->name());
    if (m_children.count(key) == 0) {
        m_children.emplace(std::move(key), std::move(node));
    }
    return *this;
}

std::pair<Node*, size_t> CmdGroup::node(const std::vector<std::string>& words, size_t start) const
{
    if (start >= words.size()) {
        return {nullptr, 0};
    }
    const auto found = m_children.find(words[start]);
    Node* child = found == m_children.end() ? nullptr : found->second.get();
    // A group consumes its word and looks at the next one, so a group's name with no word after it
    // gives null. For example, {"grp","sub"} with command sub in group grp gives {sub, 1}.
    if (auto* group = dynamic_cast<CmdGroup*>(child)) {
        return group->node(words, start + 1);
    }
    return {child, start};
}

} // namespace Vorn::Console::Cmds
