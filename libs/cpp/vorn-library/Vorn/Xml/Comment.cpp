/*
 * Writes a comment node as "<!--text-->" during a save, and writes nothing for any other traversal
 * or for an empty text.
 */
#include <Vorn/Xml/Comment.h>
#include <Vorn/Xml/detail/Content.h>

namespace Vorn::Xml {

Comment::~Comment() = default;

void Comment::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || text().empty())
        return;
    // "--" may not appear in a comment, nor may it end with "-".
    std::string written = detail::xmlText(text(), save->encoding);
    // Each "--" gets a space after its first dash, and the search restarts at that dash: "a---b"
    // becomes "a- - -b".
    for (size_t at = written.find("--"); at != std::string::npos; at = written.find("--", at))
        written = written.substr(0, at + 1) + ' ' + written.substr(at + 1);
    if (!written.empty() && written.back() == '-')
        written += ' ';
    save->write("<!--");
    save->write(written);
    save->write("-->");
}

} // namespace Vorn::Xml
