#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Xml {

class Element;

/// Reads XML text into a tree of Elements. Small and non-validating: no DTD, no namespaces,
/// names of ASCII letters, digits, '-', '_' and ':'; the five XML entities and "nbsp";
/// numeric references as characters (UTF-8 under encoding 65001); comments dropped; CDATA kept
/// as CData nodes; declarations before the root kept as the prolog, a processing instruction
/// inside an element as a ProcessingInstruction node (no character data), another declaration
/// there as a Comment. End tags and attribute names match without regard to ASCII letter case,
/// and a repeated attribute takes the last value. Reading stops after the end
/// tag of the root. Flags: 1 collapses white space (and allows unquoted attribute values),
/// 2 drops comment text, 4 drops line breaks in text. Elements nested deeper than `maxDepth`
/// are refused. One parse at a time per object; the object can be reused.
class VORN_API Parser {
public:
    enum EEncodingContexts { AttributeContext = 0, CharDataContext = 1 };
    static constexpr int maxDepth = 512;

    explicit Parser(int flags = 2);
    ~Parser();
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    /// Throws ParserException.
    std::unique_ptr<Element> parseString(std::string_view text, int encoding);
    std::unique_ptr<Element> parseFile(const std::string& path, int encoding);
    /// The declarations before the root in the last parse.
    std::vector<std::string> prolog() const;

    /// XML escaping: attribute values escape " & ' < > and tab, line feed and carriage return
    /// (as "&#9;", "&#10;", "&#13;", which a reader gives back instead of turning them into
    /// spaces), character data & < > and carriage return; the no-break space becomes "&#160;";
    /// control bytes XML does not allow are left out; under encoding 65001 each sequence that is
    /// not UTF-8 (or U+FFFE, U+FFFF) becomes U+FFFD.
    static std::string encodeSpecialChars(std::string_view text, EEncodingContexts context, int encoding);
    static std::string encodeCDATA(const char* text, int encoding);
    static std::string encodeAttribute(const char* text, int encoding);
    /// Whether `name` is an element or attribute name both this reader and other XML readers
    /// take: letters, digits, "-", "_" and ":", starting with a letter, "_" or ":".
    static bool isName(std::string_view name);
    /// Appends the escaped text (the form the writer uses).
    static void appendEscaped(std::string& out, std::string_view text, EEncodingContexts context, int encoding);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::Xml
