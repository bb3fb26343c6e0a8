/*
 * Reads JSON text into a JsonNode tree and quotes strings as JSON. Reader walks the text once with
 * a single position. document() reads one value; value() picks the kind from the first byte and
 * recurses for arrays and objects; string() decodes escapes into UTF-8. Any syntax error returns
 * false at once, and parseJson() then leaves the caller's node untouched. Object members keep text
 * order, duplicates included.
 */
#include <Vorn/detail/FlatJson.h>

#include <cstdint>
#include <cstdio>

namespace Vorn::detail {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool document(JsonNode& out)
    {
        // The comma operator skips trailing blanks before the end check, so "1 x" fails while " 1
        // \n" succeeds.
        return value(out, 0) && (skipBlanks(), m_pos == m_text.size());
    }

private:
    // The top value has depth 0. A value at depth 65 is refused, which bounds the recursion of
    // value() on deeply nested text.
    static constexpr int kMaxDepth = 64;

    void skipBlanks()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
            ++m_pos;
        }
    }

    // substr clamps at the end of the text, so a short tail simply mismatches. The position moves
    // only on a match, so a failed try leaves it for the next check.
    bool literal(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word) {
            return false;
        }
        m_pos += word.size();
        return true;
    }

    bool value(JsonNode& out, int depth)
    {
        if (depth > kMaxDepth) {
            return false;
        }
        skipBlanks();
        if (m_pos >= m_text.size()) {
            return false;
        }
        const char c = m_text[m_pos];
        if (c == '{') {
            out.kind = JsonNode::Kind::Object;
            ++m_pos;
            skipBlanks();
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            while (true) {
                // This also skips the blanks after a comma. string() then insists on a quote, so
                // "{,}" and a trailing comma as in {"a":1,} are refused.
                skipBlanks();
                std::string key;
                if (!string(key)) {
                    return false;
                }
                skipBlanks();
                // The byte is consumed even when it is not ':', but the whole parse fails then
                // anyway.
                if (m_pos >= m_text.size() || m_text[m_pos++] != ':') {
                    return false;
                }
                JsonNode member;
                if (!value(member, depth + 1)) {
                    return false;
                }
                // Duplicate keys are all kept in order; member() later finds the first one.
                out.members.emplace_back(std::move(key), std::move(member));
                skipBlanks();
                if (m_pos >= m_text.size()) {
                    return false;
                }
                const char next = m_text[m_pos++];
                if (next == '}') {
                    return true;
                }
                if (next != ',') {
                    return false;
                }
            }
        }
        if (c == '[') {
            out.kind = JsonNode::Kind::Array;
            ++m_pos;
            skipBlanks();
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            while (true) {
                JsonNode item;
                // value() skips its own leading blanks. A trailing comma as in "[1,]" fails here,
                // because ']' starts no value.
                if (!value(item, depth + 1)) {
                    return false;
                }
                out.items.push_back(std::move(item));
                skipBlanks();
                if (m_pos >= m_text.size()) {
                    return false;
                }
                const char next = m_text[m_pos++];
                if (next == ']') {
                    return true;
                }
                if (next != ',') {
                    return false;
                }
            }
        }
        if (c == '"') {
            out.kind = JsonNode::Kind::String;
            return string(out.text);
        }
        // "false" needs no flag store: every node here is freshly made, so flag is already false.
        if (literal("true")) {
            out.kind = JsonNode::Kind::Bool;
            out.flag = true;
            return true;
        }
        if (literal("false")) {
            out.kind = JsonNode::Kind::Bool;
            return true;
        }
        if (literal("null")) {
            out.kind = JsonNode::Kind::Null;
            return true;
        }
        // The value is not checked for form. A leading '-' is followed by the longest run of
        // digits, '.', 'e', 'E', '+' and '-', and the run is kept as text. Only an empty run or a
        // lone '-' is refused. For example, "-12.5e3," stores "-12.5e3" and stops at the comma,
        // and a stray byte such as 'x' gives an empty run. Indexing is in range because value()
        // already checked m_pos < size and literal() does not advance on a mismatch.
        const size_t start = m_pos;
        if (m_text[m_pos] == '-') {
            ++m_pos;
        }
        while (m_pos < m_text.size() &&
               (std::string_view("0123456789.eE+-").find(m_text[m_pos]) != std::string_view::npos)) {
            ++m_pos;
        }
        if (m_pos == start || (m_pos == start + 1 && m_text[start] == '-')) {
            return false;
        }
        out.kind = JsonNode::Kind::Number;
        out.text.assign(m_text.substr(start, m_pos - start));
        return true;
    }

    // This is standard UTF-8 by code-point range. For example, 0xE9 becomes 0xC0|(0xE9>>6)=0xC3,
    // then 0x80|0x29=0xA9.
    static void appendUtf8(std::string& out, uint32_t cp)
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

    // Reads exactly four hex digits of either case, for example "00e9" gives 0xE9. On failure the
    // position is partly advanced, but the caller abandons the parse.
    bool hex4(uint32_t& out)
    {
        if (m_pos + 4 > m_text.size()) {
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_pos++];
            out <<= 4;
            if (h >= '0' && h <= '9') {
                out |= static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                out |= static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                out |= static_cast<uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Unescaped bytes, including non-ASCII, are appended unchanged. The result is appended to
    // `out`, which callers pass empty.
    bool string(std::string& out)
    {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
            return false;
        }
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) {
                return false;
            }
            const char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) {
                    return false;
                }
                if (cp >= 0xD800 && cp < 0xDC00 && m_text.substr(m_pos, 2) == "\\u") {
                    m_pos += 2;
                    uint32_t low = 0;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            // Any other escape letter is a syntax error.
            default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace

// A linear scan with an exact byte comparison; the first of duplicate keys wins.
const JsonNode* JsonNode::member(std::string_view key) const
{
    for (const auto& [name, node] : members) {
        if (name == key) {
            return &node;
        }
    }
    return nullptr;
}

bool parseJson(std::string_view text, JsonNode& out)
{
    JsonNode node;
    // Parsing goes into a local node, so `out` changes only on success.
    if (!Reader(text).document(node)) {
        return false;
    }
    out = std::move(node);
    return true;
}

std::string quoteJson(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace Vorn::detail
