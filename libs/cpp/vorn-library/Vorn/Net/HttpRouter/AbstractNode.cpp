/*
 * Maintains a trie node's children. Each child is indexed under the last character of each of its
 * ranges, so child(c) takes the first range ending at or after c and then checks that range's
 * start. addChild returns an existing equal child in place of the new node and refuses an unequal
 * one that claims the same first character. dump returns every path from this node to a leaf,
 * separated by commas.
 */
#include <Vorn/Format.h>
#include <Vorn/Net/HttpRouter/AbstractNode.h>
#include <Vorn/Net/HttpRouter/RouterException.h>

#include <typeinfo>

namespace Vorn::Net::HttpRouter {

INode::~INode() = default;

std::shared_ptr<INode> AbstractNode::addChild(std::shared_ptr<INode> node)
{
    // The node is looked up by the start of its first range, which must exist.
    const char first = node->charRanges().front().from;
    if (const std::shared_ptr<INode> existing = child(first)) {
        // With equals as defined below, equality means the same dynamic class, and the caller goes
        // on from the existing child.
        if (existing->equals(*node)) {
            return existing;
        }
        throw RouterException(
            Vorn::format("Cannot add a new route, it's ambiguous with an existing route. | existingRoute=%s",
                         existing->dump("").c_str()));
    }
    for (const CharRange& range : node->charRanges()) {
        // Example: the range 'a'-'z' is stored under 'z', so child('m') finds it through
        // lower_bound, and 'm' >= 'a' confirms the match.
        m_index.emplace(range.to, std::make_pair(node, range));
    }
    m_children.push_back(node);
    return node;
}

std::shared_ptr<INode> AbstractNode::child(char c) const
{
    const auto found = m_index.lower_bound(c);
    // Example: for children with '0'-'9' and 'a'-'z', the lookup for 'Q' lands on the 'z' entry,
    // but 'Q' is below 'a', so there is no child.
    if (found == m_index.end() || c < found->second.second.from) {
        return nullptr;
    }
    return found->second.first;
}

bool AbstractNode::equals(const INode& other) const
{
    return typeid(*this) == typeid(other);
}

std::string AbstractNode::dump(const std::string& prefix) const
{
    const std::string text = prefix + toString();
    if (m_children.empty()) {
        return text;
    }
    // Each child extends this node's text, so a leaf returns its full path and an inner node joins
    // the paths of its leaves.
    std::string all;
    for (const auto& node : m_children) {
        if (!all.empty()) {
            all += ",";
        }
        all += node->dump(text);
    }
    return all;
}

} // namespace Vorn::Net::HttpRouter
