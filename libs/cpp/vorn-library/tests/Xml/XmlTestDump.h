#pragma once

// A compact text form of a tree for table-driven tests:
// element <name a="v">...</name>, text "..", CDATA [..], comment (or processing instruction) !..!

#include <Vorn/Xml.h>

namespace Vorn::Test {

inline std::string dumpXml(const Vorn::Xml::Node& node)
{
    using namespace Vorn::Xml;
    // Built by appending: g++ 12 at -O3 warns falsely on a short text put in front of a string.
    const auto enclosed = [](const char* open, const std::string& text, const char* close) {
        std::string out = open;
        out += text;
        out += close;
        return out;
    };
    if (auto* e = dynamic_cast<const Element*>(&node)) {
        std::string out = "<";
        out += e->name();
        for (const auto& a : e->attributes())
            out += " " + a.name() + "=\"" + a.value() + "\"";
        out += ">";
        for (int i = 0; i < e->childrenCount(); ++i)
            out += dumpXml(*e->child(i));
        return out + "</" + e->name() + ">";
    }
    if (dynamic_cast<const Text*>(&node))
        return enclosed("\"", node.charData(), "\"");
    if (dynamic_cast<const CData*>(&node))
        return enclosed("[", node.charData(), "]");
    return enclosed("!", static_cast<const CharacterData&>(node).text(), "!");
}

} // namespace Vorn::Test
