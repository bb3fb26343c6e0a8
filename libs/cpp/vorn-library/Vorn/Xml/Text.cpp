#include <Vorn/Xml/Text.h>

#include <Vorn/Xml/Parser.h>

namespace Vorn::Xml {

namespace {

/// The bytes XML 1.0 allows in content: TAB, LF, CR and everything from 0x20 on.
std::string withoutForbiddenBytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r')
            out += c;
    }
    return out;
}

} // namespace

Text::~Text() = default;
CData::~CData() = default;
Comment::~Comment() = default;

void Text::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || m_text.empty())
        return;
    Parser::appendEscaped(save->text(), m_text, Parser::CharDataContext, save->encoding);
    save->write({});
}

void CData::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || m_text.empty())
        return;
    // "]]>" would end the section: close it after "]]" and open a new one for ">".
    std::string text = withoutForbiddenBytes(m_text);
    for (size_t at = text.find("]]>"); at != std::string::npos; at = text.find("]]>", at + 15))
        text.replace(at, 3, "]]]]><![CDATA[>");
    save->write("<![CDATA[");
    save->write(text);
    save->write("]]>");
}

void Comment::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || m_text.empty())
        return;
    // "--" may not appear in a comment, nor may it end with "-".
    std::string text = withoutForbiddenBytes(m_text);
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at))
        text.insert(at + 1, " ");
    if (!text.empty() && text.back() == '-')
        text += ' ';
    save->write("<!--");
    save->write(text);
    save->write("-->");
}

} // namespace Vorn::Xml
