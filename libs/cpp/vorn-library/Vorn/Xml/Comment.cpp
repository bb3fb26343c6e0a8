#include <Vorn/Xml/Comment.h>
#include <Vorn/Xml/detail/Content.h>

namespace Vorn::Xml {

Comment::~Comment() = default;

void Comment::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || m_text.empty())
        return;
    // "--" may not appear in a comment, nor may it end with "-".
    std::string text = detail::withoutForbiddenBytes(m_text);
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at))
        text.insert(at + 1, " ");
    if (!text.empty() && text.back() == '-')
        text += ' ';
    save->write("<!--");
    save->write(text);
    save->write("-->");
}

} // namespace Vorn::Xml
