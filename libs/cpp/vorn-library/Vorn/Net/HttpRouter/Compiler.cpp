/*
 * Compiles a path pattern into a chain of trie nodes below a start node, one character node per
 * literal character and one parameter node per {name} or {name:type}. A state machine reads the
 * pattern one character at a time. Because addChild hands back an existing equal child, patterns
 * that share a prefix share its nodes. compile returns the node added for the pattern's last step.
 */
#include <Vorn/Format.h>
#include <Vorn/Net/HttpRouter/Compiler.h>
#include <Vorn/Net/HttpRouter/Nodes.h>
#include <Vorn/Parser/Exceptions.h>

namespace Vorn::Net::HttpRouter {

namespace {

bool isNameChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// A hyphen may appear in literal text but not in parameter names or types.
bool isLiteralChar(char c)
{
    return isNameChar(c) || c == '-';
}

} // namespace

void Compiler::createCharNode(char c)
{
    // Moves to the returned child, which may be an existing one, so the next node hangs below it.
    m_current = m_current->addChild(std::make_shared<NodeChar>(c));
}

void Compiler::createParameterNode(const std::string& name, const std::string& type)
{
    std::shared_ptr<INode> node;
    // Only "int" and an empty type are known; any other type throws before this parameter's node
    // is added.
    if (type == "int") {
        node = std::make_shared<NodeParamInt>(name);
    } else if (type.empty()) {
        node = std::make_shared<NodeParamString>(name);
    } else {
        throw Vorn::Parser::ParserException(
            Vorn::format("Path pattern: Unknown parameter type. | type=%s", type.c_str()));
    }
    m_current = m_current->addChild(node);
}

std::shared_ptr<INode> Compiler::compile(const std::string& pattern, std::shared_ptr<INode> start)
{
    m_current = std::move(start);
    // State 0 expects the leading '/', 1 starts a segment, 2 is inside literal text, 3 reads a
    // parameter name, 4 reads its type, and 5 follows a closing '}'.
    int state = 0;
    std::string name;
    std::string type;
    for (size_t at = 0;; ++at) {
        if (at == pattern.size()) {
            // A pattern may end after '/', literal text or '}'. So "/", "/a" and "/{id}" compile,
            // while "", "/{id" and "/{id:" throw.
            if (state == 1 || state == 2 || state == 5) {
                return m_current;
            }
            throw Vorn::Parser::UnexpectedEofException(static_cast<long long>(at));
        }
        const char c = pattern[at];
        auto unexpected = [&] { throw Vorn::Parser::UnexpectedCharException(state, static_cast<long long>(at), c); };
        switch (state) {
        case 0:
            // unexpected() throws, so the state moves on only after a '/'.
            c == '/' ? createCharNode(c) : unexpected();
            state = 1;
            break;
        case 1:
            if (isLiteralChar(c)) {
                createCharNode(c);
                state = 2;
            } else if (c == '{') {
                name.clear();
                type.clear();
                state = 3;
            } else {
                unexpected();
            }
            break;
        case 2:
            if (isLiteralChar(c)) {
                createCharNode(c);
            } else if (c == '/') {
                createCharNode(c);
                state = 1;
            } else {
                unexpected();
            }
            break;
        case 3:
            if (isNameChar(c)) {
                name += c;
            } else if (c == ':') {
                state = 4;
            } else if (c == '}') {
                createParameterNode(name, "");
                state = 5;
            } else {
                unexpected();
            }
            break;
        case 4:
            if (isNameChar(c)) {
                type += c;
            } else if (c == '}') {
                // Example: "/users/{id:int}" adds character nodes for "/users/" and then an int
                // parameter named id, leaving the machine in state 5.
                createParameterNode(name, type);
                state = 5;
            } else {
                unexpected();
            }
            break;
        default:
            // Only state 5 reaches this branch: a parameter may be followed only by '/', so it
            // always fills a whole segment.
            c == '/' ? createCharNode(c) : unexpected();
            state = 1;
            break;
        }
    }
}

} // namespace Vorn::Net::HttpRouter
