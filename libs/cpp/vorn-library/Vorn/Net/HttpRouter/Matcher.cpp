/*
 * Walks a path through the pattern trie: each step peeks one character, follows the child that
 * character enters, and lets that child consume its text and record parameters.
 */
#include <Vorn/IO/StringStream.h>
#include <Vorn/Net/HttpRouter/Matcher.h>
#include <Vorn/Net/HttpRouter/Nodes.h>

namespace Vorn::Net::HttpRouter {

Matcher::Matcher() : m_root(std::make_shared<NodeRoot>()) {}

void* Matcher::addPattern(const std::string& pattern)
{
    // The address of the terminal node serves as the pattern id.
    return m_compiler.compile(pattern, m_root).get();
}

Matcher::Result Matcher::match(const std::string& path) const
{
    Vorn::IO::StringStream stream(path, true);
    MatchContext context;
    const INode* node = m_root.get();
    for (;;) {
        char c = 0;
        // The end of the path matches at any node reached, even mid-pattern; the Router then finds
        // no route for that id.
        if (stream.peek(&c, 1) != 1) {
            Result result;
            result.matched = true;
            result.patternId = const_cast<INode*>(node);
            result.parameters = std::move(context.parameters);
            return result;
        }
        const std::shared_ptr<INode> next = node->child(c);
        if (!next) {
            return Result{};
        }
        next->match(stream, context);
        if (context.rejected) {
            return Result{};
        }
        node = next.get();
    }
}

} // namespace Vorn::Net::HttpRouter
