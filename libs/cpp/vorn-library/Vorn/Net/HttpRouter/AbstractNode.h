#pragma once

#include <map>
#include <Vorn/Net/HttpRouter/INode.h>

namespace Vorn::Net::HttpRouter {

/// The trie bookkeeping shared by every node: children in the order added and an index from each
/// child's range end to the child, so a character finds its child by one ordered lookup.
class VORN_API AbstractNode : public INode {
public:
    std::shared_ptr<INode> addChild(std::shared_ptr<INode> node) override;
    std::shared_ptr<INode> child(char c) const override;
    /// Same dynamic class.
    bool equals(const INode& other) const override;
    const std::vector<CharRange>& charRanges() const override { return m_charRanges; }
    std::string dump(const std::string& prefix) const override;

protected:
    void addCharRange(char c) { m_charRanges.push_back({c, c}); }
    void addCharRange(char from, char to) { m_charRanges.push_back({from, to}); }

private:
    std::vector<std::shared_ptr<INode>> m_children;
    std::map<char, std::pair<std::shared_ptr<INode>, CharRange>> m_index;
    std::vector<CharRange> m_charRanges;
};

} // namespace Vorn::Net::HttpRouter
