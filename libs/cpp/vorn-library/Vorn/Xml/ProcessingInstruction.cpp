/*
 * Writes a processing-instruction node back while saving. The stored markup is first cleaned by
 * xmlText for the save encoding. It is written unchanged if it still forms a processing
 * instruction, and otherwise handed to the comment writer.
 */
#include <Vorn/Xml/detail/AsciiCase.h>
#include <Vorn/Xml/detail/Content.h>
#include <Vorn/Xml/Parser.h>
#include <Vorn/Xml/ProcessingInstruction.h>

namespace Vorn::Xml {

namespace {

/// Whether the markup is "<?", a name other than "xml", and either "?>" at once or white space,
/// data without "?>" and "?>".
bool isProcessingInstruction(std::string_view markup)
{
    if (markup.size() < 4 || markup.substr(0, 2) != "<?" || markup.substr(markup.size() - 2) != "?>")
        return false;
    const std::string_view inner = markup.substr(2, markup.size() - 4);
    const size_t targetEnd = inner.find_first_of(" \t\r\n");
    const std::string_view target = inner.substr(0, targetEnd);
    if (!Parser::isName(target) || detail::equalsIgnoringAsciiCase(target, "xml"))
        return false;
    // With no white space the markup is only the target, as in "<?php?>". Otherwise the data after
    // the target must not hold "?>": "<?a ?> b?>" is refused, while "<?php echo 1?>" is accepted.
    return targetEnd == std::string_view::npos || inner.find("?>", targetEnd) == std::string_view::npos;
}

} // namespace

ProcessingInstruction::~ProcessingInstruction() = default;

void ProcessingInstruction::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<Node::SaveContext*>(&context);
    if (!save || text().empty())
        return;
    const std::string written = detail::xmlText(text(), save->encoding);
    // The check runs on the cleaned text, because dropped control bytes or replaced UTF-8 change
    // what a reader would see.
    if (!isProcessingInstruction(written)) {
        Comment::onTraverse(context);
        return;
    }
    save->write(written);
}

} // namespace Vorn::Xml
