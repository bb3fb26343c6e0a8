#include <Vorn/Xml/CData.h>
#include <Vorn/Xml/detail/Content.h>

namespace Vorn::Xml {

CData::~CData() = default;

void CData::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || m_text.empty())
        return;
    // "]]>" would end the section: close it after "]]" and open a new one for ">".
    std::string text = detail::withoutForbiddenBytes(m_text);
    for (size_t at = text.find("]]>"); at != std::string::npos; at = text.find("]]>", at + 15))
        text.replace(at, 3, "]]]]><![CDATA[>");
    save->write("<![CDATA[");
    save->write(text);
    save->write("]]>");
}

} // namespace Vorn::Xml
