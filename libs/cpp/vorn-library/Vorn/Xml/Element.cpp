/*
 * Implements the XML element: its name and attributes, lookups among its child nodes, and writing
 * it as text. Saving creates a SaveContext, writes the XML declaration and then calls onTraverse.
 * onTraverse writes the start tag and attributes, lets Node::onTraverse walk the children one
 * indent level deeper, then writes the end tag. Bits of flags choose whether to write the
 * declaration, line breaks and indenting, and start-end pairs for empty elements. Element and
 * attribute names are checked as XML names before they are written.
 */
#include <Vorn/Xml/Element.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>
#include <Vorn/Xml/detail/AsciiCase.h>
#include <Vorn/Xml/Parser.h>
#include <Vorn/Xml/Text.h>

namespace Vorn::Xml {

using detail::equalsIgnoringAsciiCase;

namespace {

void writeDeclaration(Node::SaveContext& context, int encoding, int flags)
{
    // Flag bit 1 leaves the declaration out; bit 2, compact output, leaves out the newline after
    // it.
    if (flags & 1)
        return;
    // A declaration names only encodings a reader knows; for any other the name is left out
    // rather than written empty.
    if (encoding == 65001)
        context.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    else if (encoding == 1250)
        context.write("<?xml version=\"1.0\" encoding=\"windows-1250\"?>");
    else
        context.write("<?xml version=\"1.0\"?>");
    if (!(flags & 2))
        context.write("\n");
}

} // namespace

const int Element::npos = -1;

Element::~Element() = default;

std::string Element::charData() const
{
    std::string text;
    // Each child's own charData is appended, so text of nested elements is included, in document
    // order.
    for (const auto& child : children())
        text += child->charData();
    return text;
}

std::string Element::immediateCharData() const
{
    std::string text;
    // Only direct Text children count; text inside child elements, comments and CDATA sections is
    // left out.
    for (const auto& child : children())
        if (const auto* t = dynamic_cast<const Text*>(child.get()))
            text += t->text();
    return text;
}

void Element::setName(const std::string& name)
{
    m_name = name;
    for (char& c : m_name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

void Element::setCharData(const std::string& text)
{
    auto& nodes = children();
    // Only an element with no children or a single Text child can take text: an empty element gets
    // a new Text child, a single Text child is overwritten, and anything else throws.
    if (nodes.size() >= 2)
        throw InvalidOperationException("Can not set char data on element. More than 1 child.");
    if (nodes.empty()) {
        addChild(std::make_unique<Text>(text));
        return;
    }
    auto* single = dynamic_cast<Text*>(nodes.front().get());
    if (!single)
        throw InvalidOperationException("Can not set char data on element. Expecting 1 Text child.");
    single->setCharData(text);
}

void Element::setAttribute(const std::string& name, const std::string& value)
{
    // Names match ignoring ASCII case, so setting "ID" updates an existing "id" in place and keeps
    // its position; a new name is appended.
    for (Attribute& attribute : m_attributes) {
        if (equalsIgnoringAsciiCase(attribute.name(), name)) {
            attribute.setValue(value);
            return;
        }
    }
    m_attributes.emplace_back(name, value);
}

std::optional<Attribute> Element::findAttribute(const std::string& name) const
{
    for (const Attribute& attribute : m_attributes)
        if (equalsIgnoringAsciiCase(attribute.name(), name))
            return attribute;
    return std::nullopt;
}

std::string Element::attributeString(const std::string& name, const std::string& def) const
{
    const auto attribute = findAttribute(name);
    return attribute ? attribute->value() : def;
}

int Element::attributeInt(const std::string& name, int def) const
{
    const auto attribute = findAttribute(name);
    // std::stoi throws std::invalid_argument for a value that does not start with a number and
    // std::out_of_range for one beyond int; "12px" reads as 12.
    return attribute ? std::stoi(attribute->value()) : def;
}

std::chrono::milliseconds Element::attributeTime(const std::string& name, std::chrono::milliseconds def) const
{
    const auto attribute = findAttribute(name);
    return attribute ? std::chrono::milliseconds(std::stoi(attribute->value())) : def;
}

Element* Element::element(const std::string& name) const
{
    for (const auto& child : children())
        if (auto* e = dynamic_cast<Element*>(child.get()); e && e->m_name == name)
            return e;
    return nullptr;
}

Element* Element::elementInSubtree(const std::string& name) const
{
    // Looks at each child element and then at that child's direct children, returning the first
    // match in that order.
    for (const auto& child : children()) {
        auto* e = dynamic_cast<Element*>(child.get());
        if (!e)
            continue;
        if (e->m_name == name)
            return e;
        if (Element* grandchild = e->element(name))
            return grandchild;
    }
    return nullptr;
}

std::vector<Element*> Element::elements(const std::string& name) const
{
    std::vector<Element*> found;
    for (const auto& child : children())
        if (auto* e = dynamic_cast<Element*>(child.get()); e && e->m_name == name)
            found.push_back(e);
    return found;
}

Element* Element::elementGetOrCreate(const std::string& name)
{
    if (Element* existing = element(name))
        return existing;
    auto created = std::make_unique<Element>(name, true);
    Element* result = created.get();
    addChild(std::move(created));
    return result;
}

void Element::removeElement(const std::string& name)
{
    auto& nodes = children();
    // Removes every matching element at any depth; erase returns the next iterator, and the
    // subtree of a removed element is not searched.
    for (auto it = nodes.begin(); it != nodes.end();) {
        auto* e = dynamic_cast<Element*>(it->get());
        if (e && e->name() == name) {
            it = nodes.erase(it);
            continue;
        }
        if (e)
            e->removeElement(name);
        ++it;
    }
}

namespace {

void requireWritableName(const std::string& name)
{
    if (!Parser::isName(name))
        throw GenericException(format("XML name cannot be written | name=%s", name.c_str()));
}

} // namespace

void Element::onTraverse(Context& context) const
{
    auto* save = dynamic_cast<SaveContext*>(&context);
    if (!save) {
        Node::onTraverse(context);
        return;
    }
    // Bit 8 writes only this element's children, without its own tags; it is cleared first so
    // nested elements are written in full.
    if (save->flags & 8) {
        save->flags &= ~8;
        Node::onTraverse(context);
        return;
    }
    const bool compact = save->flags & 2;
    std::string& out = save->text();
    // Without bit 2, each element starts on a new line at the current indent; an empty indent adds
    // no line break.
    if (!compact && !save->indent.empty()) {
        out += '\n';
        out += save->indent;
    }
    // A name the reader would not read (or one holding `="1" admin`) would make another document.
    requireWritableName(m_name);
    out += '<';
    out += m_name;
    for (const Attribute& attribute : m_attributes) {
        requireWritableName(attribute.name());
        out += ' ';
        out += attribute.name();
        out += "=\"";
        Parser::appendEscaped(out, attribute.value(), Parser::AttributeContext, save->encoding);
        out += '"';
    }
    const auto& nodes = children();
    if (!nodes.empty()) {
        out += '>';
        save->incIndent();
        Node::onTraverse(context);
        save->decIndent();
        std::string& tail = save->text(); // the walk may have flushed
        // The end tag goes on its own line only when the last child is an element, so text content
        // stays inline, as in <a>x</a>.
        if (!compact && dynamic_cast<const Element*>(nodes.back().get())) {
            tail += '\n';
            tail += save->indent;
        }
        tail += "</";
        tail += m_name;
        tail += '>';
    } else if (!(save->flags & 4) || m_name == "br") {
        out += "/>";
    } else {
        out += "></";
        out += m_name;
        out += '>';
    }
    save->write({});
}

void Element::save(IO::AbstractStream& stream, int encoding, int flags) const
{
    SaveContext context(stream, encoding, flags);
    writeDeclaration(context, encoding, flags);
    onTraverse(context);
    context.flush();
}

void Element::save(const std::string& path, int encoding, int flags) const
{
    IO::FileStream file(path, IO::FileStream::Out | IO::FileStream::Trunc);
    save(file, encoding, flags);
}

std::string Element::toString(int flags, const std::vector<std::string>& prolog) const
{
    // The text is always written as encoding 65001. Prolog lines come before the declaration, each
    // on its own line unless bit 2 is set.
    SaveContext context(65001, flags);
    for (const std::string& line : prolog) {
        context.write(line);
        if (!(flags & 2))
            context.write("\n");
    }
    writeDeclaration(context, 65001, flags);
    onTraverse(context);
    return std::move(context.text());
}

} // namespace Vorn::Xml
