/*
 * Checks that a reply text is exactly one JSON object and extracts its top-level "result" when
 * that is a small integer literal, by moving a pointer over the bytes without building any values.
 * value picks object, array, string, literal or number from the first byte. container handles the
 * brackets, commas and nesting depth for both objects and arrays. Any byte sequence the scanner
 * does not accept makes the whole scan return nothing. m_result holds the last top-level "result"
 * seen, so a later duplicate replaces an earlier one, and a later non-integer "result" clears it.
 */
#include <Vorn/Json/Reader.h>
#include <VornPlatform/Plugins/EnvelopeScanner.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace VornPlatform::Plugins {

namespace {

class Scanner {
public:
    // The scanner keeps only pointers into the view, so the text must outlive it.
    explicit Scanner(std::string_view text) : m_position(text.data()), m_end(text.data() + text.size()) {}

    std::optional<int> envelope()
    {
        skipBlanks();
        if (!object(true)) {
            return std::nullopt;
        }
        skipBlanks();
        // Both trailing non-blank bytes and a missing or non-integer "result" give nothing.
        if (m_position != m_end || !m_result) {
            return std::nullopt;
        }
        return m_result;
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void skipBlanks()
    {
        while (m_position < m_end && isBlank(*m_position)) {
            ++m_position;
        }
    }
    bool take(char c)
    {
        if (m_position < m_end && *m_position == c) {
            ++m_position;
            return true;
        }
        return false;
    }

    bool value()
    {
        if (m_position >= m_end) {
            return false;
        }
        switch (*m_position) {
        case '{':
            return object(false);
        case '[':
            return array();
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        // Any other first byte is tried as a number, which rejects everything that is not
        // number-shaped.
        default:
            return number();
        }
    }

    /// An object; at the top level it also notes the "result" member.
    bool object(bool topLevel)
    {
        return container('{', '}', [this, topLevel] {
            bool plainKey = true;
            // container has already skipped blanks, so m_position is on the opening quote and key
            // marks the first byte of the key's content.
            const char* key = m_position + 1;
            if (!string(&plainKey)) {
                return false;
            }
            // string leaves m_position just past the closing quote, hence the minus one. For
            // example, "result" at offset 0 gives key = 1 and m_position = 8, so the length is 8 -
            // 1 - 1 = 6.
            const std::string_view name(key, static_cast<size_t>(m_position - 1 - key));
            skipBlanks();
            if (!take(':')) {
                return false;
            }
            skipBlanks();
            // Blanks are skipped before the value and none after it, so the span from here to
            // m_position is exactly the value token, e.g. "42" in "result": 42 ,.
            const char* valueStart = m_position;
            if (!value()) {
                return false;
            }
            if (topLevel) {
                // A key written with escapes might spell "result": leave such texts to the reader.
                if (!plainKey) {
                    return false;
                }
                if (name == "result") {
                    m_result = smallInteger(std::string_view(valueStart, static_cast<size_t>(m_position - valueStart)));
                }
            }
            return true;
        });
    }

    bool array()
    {
        return container('[', ']', [this] { return value(); });
    }

    /// The brackets around elements separated by commas, none at all included.
    template <class Element> bool container(char open, char close, Element&& element)
    {
        // The limit comes from the JSON reader, so nesting the reader refuses is refused here too.
        // A depth left raised after a failure does not matter, because any false ends the whole
        // scan.
        if (!take(open) || ++m_depth > Vorn::Json::maxNestingDepth) {
            return false;
        }
        skipBlanks();
        // An empty "{}" or "[]" is accepted. A trailing comma fails because the element after it
        // cannot start with the closing bracket.
        if (!take(close)) {
            for (;;) {
                skipBlanks();
                if (!element()) {
                    return false;
                }
                skipBlanks();
                if (take(close)) {
                    break;
                }
                if (!take(',')) {
                    return false;
                }
            }
        }
        --m_depth;
        return true;
    }

    /// A string; `plain` learns whether it held no escape.
    bool string(bool* plain)
    {
        if (!take('"')) {
            return false;
        }
        while (m_position < m_end) {
            // The unsigned cast lets bytes from 0x80 upward, as in UTF-8 text, pass as they are,
            // while raw control bytes below 0x20 are refused.
            const auto c = static_cast<unsigned char>(*m_position++);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                continue;
            }
            // The caller starts plain as true, and it is only ever cleared.
            if (plain != nullptr) {
                *plain = false;
            }
            if (m_position >= m_end) {
                return false;
            }
            switch (*m_position++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                if (!codeUnit()) {
                    return false;
                }
                break;
            default:
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }

    /// Four hex digits of a code unit that is no surrogate half.
    bool codeUnit()
    {
        if (m_end - m_position < 4) {
            return false;
        }
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_position++;
            unsigned digit;
            if (isDigit(c)) {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            // For example, the digits "00e9" accumulate to 0x00E9.
            unit = unit << 4 | digit;
        }
        return unit < 0xD800 || unit > 0xDFFF;
    }

    bool literal(std::string_view word)
    {
        // Only the word itself is compared. Something like "trueX" then fails in container, which
        // expects a comma or a closing bracket at 'X'.
        if (static_cast<size_t>(m_end - m_position) < word.size() ||
            std::string_view(m_position, word.size()) != word) {
            return false;
        }
        m_position += word.size();
        return true;
    }

    /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and only where the reader takes its value:
    /// an integer within int64, a number with a fraction or an exponent within double's range.
    bool number()
    {
        const char* start = m_position;
        if (!numberShape()) {
            return false;
        }
        const char* end = m_position;
        if (std::find_if(start, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) != end) {
            double value = 0;
            // A value beyond double's range, e.g. 1e400, returns result_out_of_range and is
            // refused.
            const auto result = std::from_chars(start, end, value, std::chars_format::general);
            return result.ec == std::errc() && result.ptr == end;
        }
        int64_t value = 0;
        // 9223372036854775808 is out of int64 range and is refused.
        const auto result = std::from_chars(start, end, value);
        return result.ec == std::errc() && result.ptr == end;
    }

    bool numberShape()
    {
        take('-');
        // A leading 0 takes no further digits, so in "01" the scan stops after "0" and the '1'
        // then fails as a separator.
        if (take('0')) {
        } else if (m_position < m_end && *m_position >= '1' && *m_position <= '9') {
            while (m_position < m_end && isDigit(*m_position)) {
                ++m_position;
            }
        } else {
            return false;
        }
        // A '.' must be followed by at least one digit, so "1." fails.
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    bool digits()
    {
        const char* start = m_position;
        while (m_position < m_end && isDigit(*m_position)) {
            ++m_position;
        }
        return m_position != start;
    }

    /// An integer literal of at most nine digits; nothing for any other value.
    static std::optional<int> smallInteger(std::string_view token)
    {
        // The token is the raw value text, so "4.0", "1e2", "true" or a quoted "7" all fail on a
        // non-digit byte.
        const bool negative = !token.empty() && token.front() == '-';
        const std::string_view digitsText = negative ? token.substr(1) : token;
        // With at most nine digits, the value is at most 999999999, which fits in an int.
        // "1234567890" gives nothing.
        if (digitsText.empty() || digitsText.size() > 9) {
            return std::nullopt;
        }
        int value = 0;
        for (const char c : digitsText) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        return negative ? -value : value;
    }

    const char* m_position;
    const char* m_end;
    // Counts the containers currently open.
    int m_depth = 0;
    std::optional<int> m_result;
};

} // namespace

std::optional<int> EnvelopeScanner::result(std::string_view text)
{
    // A fresh Scanner is built for each call, so calls share no state.
    return Scanner(text).envelope();
}

} // namespace VornPlatform::Plugins
