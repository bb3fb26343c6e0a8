/*
 * Implements the kinds of trie node. A literal node consumes one character, while a parameter node
 * consumes a whole run of segment characters and stores it in the match context under its name.
 * Each constructor registers the characters that may enter its node.
 */
#include <Vorn/IO/IStream.h>
#include <Vorn/Net/HttpRouter/Nodes.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace Vorn::Net::HttpRouter {

namespace {

bool isSegmentChar(char c)
{
    // The same set as the ranges of NodeParamString, so a string parameter stops at "/" or at any
    // character outside them.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

std::optional<char> peekChar(Vorn::IO::IStream& path)
{
    char c = 0;
    if (path.peek(&c, 1) != 1) {
        return std::nullopt;
    }
    return c;
}

} // namespace

NodeChar::NodeChar(char c) : m_char(c)
{
    addCharRange(c);
}

bool NodeChar::equals(const INode& other) const
{
    const auto* node = dynamic_cast<const NodeChar*>(&other);
    return node != nullptr && node->m_char == m_char;
}

void NodeChar::match(Vorn::IO::IStream& path, MatchContext&) const
{
    char c = 0;
    // The parent's child lookup already chose this node by its character, so it is read without a
    // comparison.
    path.read(&c, 1);
}

bool NodeParamAbstract::equals(const INode& other) const
{
    const auto* node = dynamic_cast<const NodeParamAbstract*>(&other);
    return node != nullptr && AbstractNode::equals(other) && node->m_name == m_name;
}

NodeParamInt::NodeParamInt(const std::string& name) : NodeParamAbstract(name)
{
    addCharRange('0', '9');
}

void NodeParamInt::match(Vorn::IO::IStream& path, MatchContext& context) const
{
    uint64_t value = 0;
    bool overflow = false;
    for (auto c = peekChar(path); c && *c >= '0' && *c <= '9'; c = peekChar(path)) {
        char digit = 0;
        path.read(&digit, 1);
        const uint64_t next = value * 10 + static_cast<uint64_t>(digit - '0');
        // Tests, before adding the digit, whether value*10+digit would pass the int64 maximum.
        // Value 922337203685477580 with digit 8 overflows; with digit 7 it gives exactly the
        // maximum. Reading goes on, so every digit is consumed.
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (digit - '0')) / 10) {
            overflow = true;
        }
        value = next;
    }
    if (overflow) {
        context.rejected = true;
        return;
    }
    // If the name is already in the map, emplace keeps the value stored first.
    context.parameters.emplace(name(), Vorn::Variant(static_cast<int64_t>(value)));
}

NodeParamString::NodeParamString(const std::string& name) : NodeParamAbstract(name)
{
    addCharRange('0', '9');
    addCharRange('a', 'z');
    addCharRange('A', 'Z');
    addCharRange('_', '_');
    addCharRange('-', '-');
}

void NodeParamString::match(Vorn::IO::IStream& path, MatchContext& context) const
{
    std::string value;
    for (auto c = peekChar(path); c && isSegmentChar(*c); c = peekChar(path)) {
        char taken = 0;
        path.read(&taken, 1);
        value += taken;
    }
    context.parameters.emplace(name(), Vorn::Variant(value));
}

} // namespace Vorn::Net::HttpRouter
