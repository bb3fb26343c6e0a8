#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/Variant.h>

namespace Vorn::IO {
class IStream;
}

namespace Vorn::Net::HttpRouter {

/// Characters from `from` to `to`, both included.
struct CharRange {
    char from;
    char to;
};

/// The state of one walk through the trie: the parameters collected so far.
struct MatchContext {
    std::unordered_map<std::string, Vorn::Variant> parameters;
    /// Set by a node whose text cannot stand for its parameter (an integer too large): no match.
    bool rejected = false;
};

/// A node of the route trie: entered from its parent by the characters of its ranges.
class VORN_API INode {
public:
    virtual ~INode();
    /// The child the node stands for: the new one, or an equal one already there. Throws
    /// RouterException when another child already takes its first character.
    virtual std::shared_ptr<INode> addChild(std::shared_ptr<INode> node) = 0;
    virtual std::shared_ptr<INode> child(char c) const = 0;
    virtual bool equals(const INode& other) const = 0;
    virtual const std::vector<CharRange>& charRanges() const = 0;
    /// Consumes what the node stands for from the path.
    virtual void match(Vorn::IO::IStream& path, MatchContext& context) const = 0;
    /// Every pattern below the node, from its own text on, joined with ",".
    virtual std::string dump(const std::string& prefix) const = 0;
    virtual std::string toString() const = 0;
};

} // namespace Vorn::Net::HttpRouter
