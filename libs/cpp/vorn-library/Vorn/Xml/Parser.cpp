/*
 * Reads XML text into an Element tree with a hand-written lexer and a recursive descent, and
 * escapes text for writing it out. getChar reads bytes, turning CR LF and lone CR into LF,
 * counting lines and allowing one byte to be pushed back. lex and the LA_ states build one token
 * at a time in `token`, leaving each newly opened element, with its attributes, in `current`.
 * getToken drops comments and allows one token to be pushed back. SA_Document collects the
 * declarations before the root into prolog, and SA_Element and SA_Content then move each `current`
 * into its parent. Flag 1 collapses runs of whitespace into a single space and allows unquoted
 * attribute values; flag 4 drops newlines from character data.
 */
#include <Vorn/Xml/Parser.h>

#include <Vorn/Data/FileReader.h>
#include <Vorn/Format.h>
#include <Vorn/Xml/CData.h>
#include <Vorn/Xml/Comment.h>
#include <Vorn/Xml/detail/AsciiCase.h>
#include <Vorn/Xml/detail/Content.h>
#include <Vorn/Xml/Element.h>
#include <Vorn/Xml/ParserException.h>
#include <Vorn/Xml/ProcessingInstruction.h>
#include <Vorn/Xml/Text.h>

#include <algorithm>

namespace Vorn::Xml {

using detail::equalsIgnoringAsciiCase;

// The message names the line only when one is given.
ParserException::ParserException(const std::string& message, std::optional<int> line)
    : GenericException(line ? format("Error while parsing xml on line %d: %s", *line, message.c_str())
                            : format("Error while parsing xml: %s", message.c_str()))
{
}

ParserException::~ParserException() = default;

namespace {

// The kinds of token returned by lex. getToken consumes Skipped itself, so the descent never sees
// it.
enum Token : int {
    EndOfInput = 0,
    StartTag = 1,
    EndTag = 2,
    CharDataToken = 3,
    Skipped = 5,
    EmptyTag = 6,
    Declaration = 8,
    CDataSection = 9,
};

// Lies outside 0..255, because getChar returns every byte as unsigned.
constexpr int End = -1;

// Byte classes, indexed by the unsigned byte.
struct ByteClasses {
    bool id[256] = {};
    // Space and control bytes are left out, so whitespace always takes the per-byte path where the
    // flags apply.
    bool plainData[256] = {}; // character data taken as it is: from 0x21 up, not & < >
    // Includes the space but neither quote, so a run stops at either quote character and the
    // per-byte path decides whether it closes the value. No table holds CR or LF, so runs never
    // skip line counting.
    bool plainAttribute[256] = {};
    constexpr ByteClasses()
    {
        for (int c = 0; c < 256; ++c) {
            id[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ':';
            plainData[c] = c >= 0x21 && c != '&' && c != '<' && c != '>';
            plainAttribute[c] = c >= 0x20 && c != '&' && c != '"' && c != '\'';
        }
    }
};
constexpr ByteClasses classes;

inline bool isWhiteSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isIdChar(int c)
{
    // The sign check keeps End (-1) from indexing the table.
    return c >= 0 && classes.id[c];
}
inline bool isNewLine(int c)
{
    return c == '\n' || c == '\r';
}
inline bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}
inline bool isHexDigit(int c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Encodes one code point as UTF-8 in one to four bytes. For example, U+00E9 gives 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. The caller has already refused surrogates and anything above
// U+10FFFF.
void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

struct Parser::Impl {
    int flags;
    const char* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    int line = 0;
    int encoding = 65001;
    std::unique_ptr<Element> root;
    // The element whose start tag is being lexed; SA_Element moves it into the tree.
    std::unique_ptr<Element> current;
    std::string token;
    bool tokenPushedBack = false;
    int lastToken = 0;
    bool charPushedBack = false;
    int lastChar = 0;
    std::vector<std::string> prolog;
    std::string referenceName;
    std::string referenceText;

    explicit Impl(int f) : flags(f) {}

    // ---- bytes

    int getChar()
    {
        if (charPushedBack) {
            charPushedBack = false;
            return lastChar;
        }
        // A zero byte ends the input just as the end of the buffer does.
        if (position >= size || data[position] == 0)
            return lastChar = End;
        int c = static_cast<unsigned char>(data[position++]);
        // CR LF and a lone CR both become one LF, so each line break is counted once.
        if (c == '\r') {
            if (position < size && data[position] == '\n')
                ++position;
            c = '\n';
        }
        if (c == '\n')
            ++line;
        return lastChar = c;
    }

    void returnChar(int c)
    {
        // One slot only: a pushed-back byte must be read again before another one is returned.
        charPushedBack = true;
        lastChar = c;
    }

    void returnToken(int t)
    {
        tokenPushedBack = true;
        lastToken = t;
    }

    /// Takes a run of bytes of one class straight from the input (no pushed-back byte pending).
    void takeRun(const bool (&table)[256])
    {
        // A pushed-back byte comes before `position`, so copying from the buffer now would put
        // bytes out of order.
        if (charPushedBack)
            return;
        const size_t start = position;
        // A zero byte is in none of the tables, so it also ends a run.
        while (position < size && table[static_cast<unsigned char>(data[position])])
            ++position;
        token.append(data + start, position - start);
    }

    [[noreturn]] void unexpected(const char* state, int c)
    {
        if (c == End)
            throw ParserException(format("ParserException: Unexpected end of input (state: %s)\n", state), line);
        // The byte just read sits before `position` unless it was pushed back; the context
        // shows up to 20 bytes either side, never outside the input.
        const size_t at = position > 0 ? position - 1 : 0;
        const size_t from = at >= 20 ? at - 20 : 0;
        std::string after;
        for (size_t i = at; i < size && i < at + 20 && data[i] != 0; ++i)
            after += data[i];
        const std::string before(data + from, at - from);
        throw ParserException(
            format("ParserException: Unexpected character: %c (#%d) (state: %s)\n...%s => %s...\n\n\n",
                   c == 0 ? ' ' : static_cast<char>(c), static_cast<int>(static_cast<signed char>(c)), state,
                   before.c_str(), after.c_str()),
            line);
    }

    // ---- references

    /// Resolves the reference after "&" into referenceText; false at the end of input.
    bool parseReference()
    {
        referenceName.clear();
        referenceText.clear();
        // Each false return is turned into EndOfInput or an error by the caller.
        int c = getChar();
        if (c == End)
            return false;
        if (c == '#') {
            c = getChar();
            if (c == End)
                return false;
            bool hex = false;
            const char* state = "RP_S4";
            if (c == 'x' || c == 'X') {
                hex = true;
                state = "RP_S3";
                c = getChar();
            } else if (!isDigit(c)) {
                unexpected("RP_S2", c);
            }
            uint32_t value = 0;
            bool tooLarge = false;
            for (;; c = getChar()) {
                if (c == End)
                    return false;
                // ";" closes the reference only after at least one digit, so "&#;" and "&#x;" are
                // both refused.
                if (c == ';' && !referenceName.empty())
                    break;
                if (!(hex ? isHexDigit(c) : isDigit(c)))
                    unexpected(state, c);
                referenceName += static_cast<char>(c);
                // OR-ing 0x20 lowers an ASCII letter: 'B' becomes 'b', which gives 11.
                const uint32_t digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
                value = value * (hex ? 16 : 10) + digit;
                // Clamping keeps long digit strings from overflowing uint32_t: 0x110000 * 16 + 15
                // still fits, and the value is clamped again on each further digit.
                if (value > 0x10FFFF)
                    tooLarge = true, value = 0x110000;
            }
            if (value == 0 || tooLarge || (value >= 0xD800 && value <= 0xDFFF) || (encoding != 65001 && value > 0xFF))
                throw ParserException(format("Invalid character reference '&#%s%s;' (state: %s)\n", hex ? "x" : "",
                                             referenceName.c_str(), state),
                                      line);
            // "&#233;" gives the bytes C3 A9 in UTF-8, and the single byte 0xE9 in a single-byte
            // encoding.
            if (encoding == 65001)
                appendUtf8(referenceText, value);
            else
                referenceText += static_cast<char>(value);
            return true;
        }
        // A named reference is id bytes up to ";". The names are matched without regard to ASCII
        // case, so "&AMP;" gives "&".
        if (!isIdChar(c))
            unexpected("parseReference", c);
        for (; c != ';'; c = getChar()) {
            if (c == End)
                return false;
            if (!isIdChar(c))
                unexpected("RP_S5", c);
            referenceName += static_cast<char>(c);
        }
        if (equalsIgnoringAsciiCase(referenceName, "gt"))
            referenceText = '>';
        else if (equalsIgnoringAsciiCase(referenceName, "lt"))
            referenceText = '<';
        else if (equalsIgnoringAsciiCase(referenceName, "amp"))
            referenceText = '&';
        else if (equalsIgnoringAsciiCase(referenceName, "apos"))
            referenceText = '\'';
        else if (equalsIgnoringAsciiCase(referenceName, "quot"))
            referenceText = '"';
        else if (equalsIgnoringAsciiCase(referenceName, "nbsp"))
            referenceText = encoding == 65001 ? std::string("\xC2\xA0") : std::string(1, '\xA0');
        else
            throw ParserException(format("Unknown entity '%s'! (state: RP_S5)\n", referenceName.c_str()), line);
        return true;
    }

    // ---- lexer

    int getToken()
    {
        if (tokenPushedBack) {
            tokenPushedBack = false;
            return lastToken;
        }
        for (;;) {
            // The token is cleared before each lex, so a dropped comment leaves no text behind.
            token.clear();
            const int t = lex();
            if (t != Skipped)
                return lastToken = t;
        }
    }

    int lex()
    {
        // The first byte picks the path: "&" starts data with a reference, "<" starts markup, and
        // anything else starts character data.
        const int c = getChar();
        if (c == End)
            return EndOfInput;
        if (c == '&') {
            if (!parseReference())
                return EndOfInput;
            token += referenceText;
            return LA_S13();
        }
        if (c == '<')
            return LA_S1();
        if (isWhiteSpace(c)) {
            // In collapse mode a run of whitespace becomes one space; LA_S15 then skips the rest
            // of the run.
            if (flags & 1) {
                token += ' ';
                return LA_S15();
            }
            // getChar has already folded CR into LF, so this drops only LF, while spaces and tabs
            // stay.
            if (!((flags & 4) && isNewLine(c)))
                token += static_cast<char>(c);
            return LA_S13();
        }
        // A bare ">" and control bytes other than whitespace are refused in character data.
        if (c == '>' || c < 0x20)
            unexpected("GetToken", c);
        token += static_cast<char>(c);
        return LA_S13();
    }

    int LA_S1()
    {
        int c;
        // Whitespace after "<" is skipped, so "< a>" and "< /a>" are both accepted.
        do
            c = getChar();
        while (isWhiteSpace(c));
        if (c == '/')
            return LA_S9();
        if (c == '!')
            return LA_S16();
        // A processing instruction or XML declaration is kept whole, "<?" included, up to the
        // first "?>".
        if (c == '?') {
            token = "<?";
            bool question = false;
            for (;;) {
                c = getChar();
                if (c == End)
                    return EndOfInput;
                token += static_cast<char>(c);
                if (question && c == '>')
                    return Declaration;
                question = c == '?';
            }
        }
        if (isIdChar(c)) {
            token += static_cast<char>(c);
            return LA_S2();
        }
        unexpected("LA_S1", c);
    }

    int LA_S2()
    {
        for (;;) {
            takeRun(classes.id);
            const int c = getChar();
            if (isIdChar(c)) {
                token += static_cast<char>(c);
                continue;
            }
            if (isWhiteSpace(c)) {
                // The element keeps its name as written; attributes are set on it while the rest
                // of the tag is lexed.
                current = std::make_unique<Element>(token, true);
                return LA_S3();
            }
            if (c == '>') {
                current = std::make_unique<Element>(token, true);
                return StartTag;
            }
            if (c == '/') {
                current = std::make_unique<Element>(token, true);
                return LA_S8a();
            }
            unexpected("LA_S2", c);
        }
    }

    int LA_S3()
    {
        // The token is reused for the next attribute name.
        token.clear();
        for (;;) {
            const int c = getChar();
            if (isWhiteSpace(c))
                continue;
            if (isIdChar(c)) {
                token += static_cast<char>(c);
                return LA_S4();
            }
            if (c == '>')
                return StartTag;
            if (c == '/')
                return LA_S8a();
            unexpected("LA_S3", c);
        }
    }

    int LA_S4()
    {
        for (;;) {
            takeRun(classes.id);
            const int c = getChar();
            if (isIdChar(c)) {
                token += static_cast<char>(c);
                continue;
            }
            if (isWhiteSpace(c))
                return LA_S4a();
            if (c == '=')
                return LA_S5();
            unexpected("LA_S4", c);
        }
    }

    int LA_S4a()
    {
        for (;;) {
            const int c = getChar();
            if (isWhiteSpace(c))
                continue;
            if (c == '=')
                return LA_S5();
            unexpected("LA_S4a", c);
        }
    }

    int LA_S5()
    {
        // The name is copied, since LA_S6 clears the token to gather the value into it.
        std::string name = token;
        for (;;) {
            const int c = getChar();
            if (isWhiteSpace(c))
                continue;
            if (c == '"' || c == '\'')
                return LA_S6(name, c);
            // With flag 1 the value may be unquoted: its first byte is pushed back and read again
            // by LA_S6, with quote 0.
            if ((flags & 1) && c >= 0x20 && c != '&') {
                returnChar(c);
                return LA_S6(name, 0);
            }
            unexpected("LA_S5", c);
        }
    }

    int LA_S6(const std::string& name, int quote)
    {
        token.clear();
        for (;;) {
            // Runs are taken only inside quotes, because the class includes "/" and ">", which end
            // an unquoted value.
            if (quote)
                takeRun(classes.plainAttribute);
            const int c = getChar();
            if (c == End) {
                // An unquoted value ends quietly at the end of input; the next getChar returns End
                // again, so LA_S7 reports the unexpected end.
                if (quote)
                    unexpected("LA_S6", c);
                break;
            }
            if (quote && c == quote)
                break;
            if (!quote && (isWhiteSpace(c) || c == '/' || c == '>')) {
                // The terminator is pushed back so LA_S7 can act on it.
                returnChar(c);
                break;
            }
            // Newlines are dropped from values rather than turned into spaces, so "a", LF, "b"
            // becomes "ab".
            if (isNewLine(c))
                continue;
            // Every other control byte is refused here, tab included.
            if (c < 0x20)
                unexpected("LA_S6", c);
            if (c == '&') {
                if (!parseReference())
                    unexpected("LA_S6", End);
                token += referenceText;
                continue;
            }
            token += static_cast<char>(c);
        }
        current->setAttribute(name, token);
        return LA_S7();
    }

    int LA_S7()
    {
        const int c = getChar();
        // Whitespace leads back to LA_S3 for another attribute, so a value followed directly by a
        // name, as in a="1"b="2", is refused.
        if (isWhiteSpace(c))
            return LA_S3();
        if (c == '>')
            return StartTag;
        if (c == '/')
            return LA_S8a();
        unexpected("LA_S7", c);
    }

    int LA_S8a()
    {
        const int c = getChar();
        if (c == '>')
            return EmptyTag;
        unexpected("LA_S8a", c);
    }

    // An end tag name must follow "</" directly and be followed directly by ">", so "</a >" is
    // refused.
    int LA_S9()
    {
        const int c = getChar();
        if (!isIdChar(c))
            unexpected("LA_S9", c);
        token += static_cast<char>(c);
        return LA_S10();
    }

    int LA_S10()
    {
        for (;;) {
            takeRun(classes.id);
            const int c = getChar();
            if (isIdChar(c)) {
                token += static_cast<char>(c);
                continue;
            }
            if (c == '>')
                return EndTag;
            unexpected("LA_S10", c);
        }
    }

    // Character data runs until "<", which is pushed back for the next token. At the end of input,
    // EndOfInput is returned and the text gathered so far is dropped.
    int LA_S13()
    {
        for (;;) {
            takeRun(classes.plainData);
            const int c = getChar();
            if (c == End)
                return EndOfInput;
            if (c == '<') {
                returnChar(c);
                return CharDataToken;
            }
            if (c == '&') {
                if (!parseReference())
                    return EndOfInput;
                token += referenceText;
                continue;
            }
            if (isWhiteSpace(c)) {
                if (flags & 1) {
                    token += ' ';
                    return LA_S15();
                }
                if (!((flags & 4) && isNewLine(c)))
                    token += static_cast<char>(c);
                continue;
            }
            if (c == '>' || c < 0x20)
                unexpected("LA_S13", c);
            token += static_cast<char>(c);
        }
    }

    // Skips the rest of a collapsed whitespace run. With flag 1, "<a> <b/></a>" therefore gives a
    // Text of one space before b, and "x  y" gives "x y".
    int LA_S15()
    {
        for (;;) {
            const int c = getChar();
            if (c == End)
                return EndOfInput;
            if (isWhiteSpace(c))
                continue;
            if (c == '<') {
                returnChar(c);
                return CharDataToken;
            }
            if (c == '&') {
                if (!parseReference())
                    return EndOfInput;
                token += referenceText;
                return LA_S13();
            }
            if (c == '>' || c < 0x20)
                unexpected("LA_S15", c);
            token += static_cast<char>(c);
            return LA_S13();
        }
    }

    int LA_S16()
    {
        // After "<!", "--" opens a comment, "[" a CDATA section, and an uppercase "D" a
        // declaration that is kept up to the first ">".
        int c = getChar();
        if (c == '-')
            return LA_S17();
        if (c == '[')
            return LA_S25();
        if (c == 'D') {
            token = "<!D";
            for (;;) {
                c = getChar();
                if (c == End)
                    return EndOfInput;
                token += static_cast<char>(c);
                if (c == '>')
                    return Declaration;
            }
        }
        unexpected("LA_S16", c);
    }

    int LA_S17()
    {
        const int c = getChar();
        if (c != '-')
            unexpected("LA_S17", c);
        token.clear();
        return LA_S18();
    }

    static bool isForbiddenControl(int c) { return c >= 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

    int LA_S18()
    {
        for (;;) {
            const int c = getChar();
            if (c == End)
                return EndOfInput;
            // A single "-" is kept together with the byte after it; "--" must be followed by ">",
            // so "<!-- a--b -->" and "<!-- x --->" are both refused.
            if (c == '-')
                return LA_S19();
            if (isForbiddenControl(c))
                unexpected("LA_S18", c);
            if (!(flags & 2))
                token += static_cast<char>(c);
        }
    }

    int LA_S19()
    {
        const int c = getChar();
        if (c == End)
            return EndOfInput;
        if (c == '-')
            return LA_S20();
        if (isForbiddenControl(c))
            unexpected("LA_S19", c);
        if (!(flags & 2)) {
            token += '-';
            token += static_cast<char>(c);
        }
        return LA_S18();
    }

    int LA_S20()
    {
        const int c = getChar();
        // A finished comment yields Skipped, so getToken goes on to the next token.
        if (c == '>')
            return Skipped;
        unexpected("LA_S20", c);
    }

    /// After "<![": a CDATA section, kept whole up to "]]>".
    int LA_S25()
    {
        for (const char expected : std::string_view("CDATA[")) {
            const int c = getChar();
            if (c != expected)
                unexpected("LA_S25", c);
        }
        token.clear();
        for (;;) {
            // Copies, in one go, the bytes that can neither end the section nor need a check. "]",
            // ">", CR, LF and control bytes go through getChar, so lines are counted and CR LF is
            // folded.
            if (!charPushedBack) {
                const size_t start = position;
                while (position < size && data[position] != ']' && data[position] != '>' && data[position] != '\r' &&
                       data[position] != '\n' && static_cast<unsigned char>(data[position]) >= 0x20)
                    ++position;
                token.append(data + start, position - start);
            }
            const int c = getChar();
            if (c == End)
                return EndOfInput;
            if (isForbiddenControl(c))
                unexpected("LA_S25", c);
            token += static_cast<char>(c);
            // The section ends at the first "]]>", whose three bytes are cut off:
            // "<![CDATA[a]]b]]>" gives "a]]b".
            if (c == '>' && token.size() >= 3 && token.compare(token.size() - 3, 3, "]]>") == 0) {
                token.resize(token.size() - 3);
                return CDataSection;
            }
        }
    }

    // ---- descent

    std::unique_ptr<Element> SA_Document()
    {
        prolog.clear();
        for (;;) {
            const int t = getToken();
            // Text, comments and CDATA before the root are ignored.
            if (t == CharDataToken || t == Skipped || t == CDataSection)
                continue;
            if (t == Declaration) {
                prolog.push_back(token);
                continue;
            }
            if (t == StartTag || t == EmptyTag) {
                // The tag is pushed back so SA_Element reads it as its own first token. Reading
                // stops after the root element, and whatever follows it is never examined.
                returnToken(t);
                SA_Element(nullptr, 0);
                break;
            }
            // An end tag or the end of input before the root ends the parse with this error.
            throw ParserException("Expecting the root tag", line);
        }
        if (!root)
            throw ParserException("Failed to parse XML. Root element not found.");
        return std::move(root);
    }

    void SA_Element(Element* parent, int depth)
    {
        int t = getToken();
        std::unique_ptr<Element> element;
        // An empty element one level too deep is refused as well, so the limit means one thing.
        if ((t == EmptyTag || t == StartTag) && depth >= maxDepth)
            throw ParserException(format("Elements are nested deeper than %d levels", maxDepth), line);
        if (t == EmptyTag) {
            // An empty-element tag has no content; `current` already holds its attributes.
            element = std::move(current);
        } else if (t == StartTag) {
            element = std::move(current);
            SA_Content(*element, depth + 1);
            t = getToken();
            // For "<a>text", the text is dropped at the end of input, and this then reports
            // "Expecting the end tag </a>. Token #0 found instead."
            if (t != EndTag)
                throw ParserException(
                    format("Expecting the end tag </%s>. Token #%d found instead.", element->name().c_str(), t), line);
            // End tags match without regard to ASCII case, so "<A></a>" is accepted and the
            // element keeps the name "A".
            if (!equalsIgnoringAsciiCase(token, element->name()))
                throw ParserException(format("Matching end tag for <%s> not found. Found </%s> instead.",
                                             element->name().c_str(), token.c_str()),
                                      line);
        } else if (t == EndOfInput) {
            return;
        } else {
            throw ParserException("Unexpected token", line);
        }
        // An element joins its parent only once its whole subtree is built; only the element read
        // at depth 0 becomes the root.
        if (parent)
            parent->addChild(std::move(element));
        else
            root = std::move(element);
    }

    void SA_Content(Element& element, int depth)
    {
        for (;;) {
            const int t = getToken();
            switch (t) {
            case StartTag:
            case EmptyTag:
                returnToken(t);
                SA_Element(&element, depth);
                break;
            case CharDataToken:
                // With flag 4, data that held only newlines arrives empty and adds no node.
                if (!token.empty())
                    element.addChild(std::make_unique<Text>(token));
                break;
            case CDataSection:
                element.addChild(std::make_unique<CData>(token));
                break;
            case Declaration:
                // Tokens starting with "<?" become processing instructions, and "<!D" declarations
                // become Comment nodes.
                if (token.rfind("<?", 0) == 0)
                    element.addChild(std::make_unique<ProcessingInstruction>(token));
                else
                    element.addChild(std::make_unique<Comment>(token));
                break;
            case EndOfInput:
                return;
            default:
                // An end tag is pushed back for SA_Element to check against the open element.
                returnToken(t);
                return;
            }
        }
    }
};

Parser::Parser(int flags) : m_impl(std::make_unique<Impl>(flags)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

std::unique_ptr<Element> Parser::parseString(std::string_view text, int encoding)
{
    // All per-parse state is reset, so one Parser can read several documents in turn; the flags
    // stay as constructed.
    Impl& p = *m_impl;
    p.data = text.data();
    p.size = text.size();
    p.position = 0;
    p.line = 0;
    p.encoding = encoding;
    p.root.reset();
    p.current.reset();
    p.tokenPushedBack = false;
    p.charPushedBack = false;
    p.token.clear();
    return p.SA_Document();
}

std::unique_ptr<Element> Parser::parseFile(const std::string& path, int encoding)
{
    // The whole file is loaded first, and the text stays alive until parseString returns.
    const std::string text = Data::FileReader::load(path);
    return parseString(text, encoding);
}

std::vector<std::string> Parser::prolog() const
{
    // The declarations found before the root in the last parse, returned as a copy.
    return m_impl->prolog;
}

bool Parser::isName(std::string_view name)
{
    // XML names start with a letter, "_" or ":" (other readers refuse "1a" or "-a", though ours reads them).
    const auto first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
    const bool startsAName =
        (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_' || first == ':';
    return startsAName &&
           std::all_of(name.begin(), name.end(), [](char c) { return isIdChar(static_cast<unsigned char>(c)); });
}

void Parser::appendEscaped(std::string& out, std::string_view text, EEncodingContexts context, int encoding)
{
    // Only the text before the first zero byte is written.
    const size_t end = std::min(text.size(), text.find('\0'));
    size_t runStart = 0;
    // Bytes that need no change are appended in runs; flushRun writes the run before byte i and
    // starts the next run after it, so byte i itself is skipped.
    auto flushRun = [&](size_t i) {
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
    };
    for (size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80 && encoding == 65001) {
            // The no-break space as a reference; what is no UTF-8 as U+FFFD, since the
            // declaration says UTF-8 and a reader refuses the whole document for one bad byte.
            if (byte == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
                flushRun(i);
                out += "&#160;";
                ++i;
                // Both bytes of the no-break space are now behind the run start.
                runStart = i + 1;
                continue;
            }
            size_t invalid = 0;
            if (const size_t length = detail::utf8CharLength(text.substr(0, end), i, invalid)) {
                i += length - 1;
                continue;
            }
            flushRun(i);
            out += detail::replacementCharacter;
            // One replacement character stands for all `invalid` bytes, and the loop carries on
            // after them.
            i += invalid - 1;
            runStart = i + 1;
            continue;
        }
        const char* replacement = nullptr;
        switch (byte) {
        case '&':
            replacement = "&amp;";
            break;
        case '<':
            replacement = "&lt;";
            break;
        case '>':
            replacement = "&gt;";
            break;
        case '"':
            // Quotes are escaped only in attribute values.
            replacement = context == AttributeContext ? "&quot;" : nullptr;
            break;
        case '\'':
            replacement = context == AttributeContext ? "&#39;" : nullptr;
            break;
        // Reached only outside UTF-8, since with UTF-8 every byte from 0x80 up is handled above.
        case 0xA0: // the no-break space of a single-byte code page
            replacement = "&#160;";
            break;
        case '\t':
        case '\n':
            // A reader turns these into spaces in an attribute value; as references they come back.
            replacement = context == AttributeContext ? (byte == '\t' ? "&#9;" : "&#10;") : nullptr;
            break;
        case '\r':
            // A reader folds CR LF into LF everywhere: only a reference keeps the CR.
            replacement = "&#13;";
            break;
        default:
            if (byte < 0x20) {
                // The byte is left out of the output: "a", 0x01, "b" becomes "ab".
                flushRun(i); // XML cannot carry this byte at all
                continue;
            }
            continue;
        }
        if (replacement) {
            flushRun(i);
            out += replacement;
        }
    }
    // Appends the last run, which is the whole text when nothing needed a change.
    out.append(text.data() + runStart, end - runStart);
}

std::string Parser::encodeSpecialChars(std::string_view text, EEncodingContexts context, int encoding)
{
    std::string out;
    // The output is at least as long as the input, except where bytes are dropped.
    out.reserve(text.size());
    appendEscaped(out, text, context, encoding);
    return out;
}

std::string Parser::encodeCDATA(const char* text, int encoding)
{
    // Uses the character data rules: the text is read up to its terminating zero, and quotes stay
    // as they are.
    return encodeSpecialChars(text, CharDataContext, encoding);
}

std::string Parser::encodeAttribute(const char* text, int encoding)
{
    // Uses the attribute rules, so quotes, tab and LF become references as well.
    return encodeSpecialChars(text, AttributeContext, encoding);
}

} // namespace Vorn::Xml
