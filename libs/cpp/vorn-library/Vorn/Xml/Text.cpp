/*
 * Writes a Text node while saving: non-empty text is appended to the save context's buffer,
 * escaped as character data, then written.
 */
#include <Vorn/Xml/Parser.h>
#include <Vorn/Xml/Text.h>

namespace Vorn::Xml {

Text::~Text() = default;

void Text::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || text().empty())
        return;
    Parser::appendEscaped(save->text(), text(), Parser::CharDataContext, save->encoding);
    save->write({});
}

} // namespace Vorn::Xml
