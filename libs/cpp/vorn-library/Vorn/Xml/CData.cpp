#include <Vorn/Xml/CData.h>
#include <Vorn/Xml/detail/Content.h>

namespace Vorn::Xml {

CData::~CData() = default;

void CData::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || text().empty())
        return;
    // "]]>" would end the section: close it after "]]" and open a new one for ">".
    std::string written = detail::xmlText(text(), save->encoding);
    for (size_t at = written.find("]]>"); at != std::string::npos; at = written.find("]]>", at + 15))
        written.replace(at, 3, "]]]]><![CDATA[>");
    save->write("<![CDATA[");
    save->write(written);
    save->write("]]>");
}

} // namespace Vorn::Xml
