/*
 * Rewrites text so that control bytes become printable escapes. escapedField first escapes
 * backslashes, and bars when asked, so the output can be undone back to the logged text.
 */
#include <Vorn/Log/VisibleText.h>

namespace Vorn::Log {

std::string visibleText(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes past the end read as 0, which completes no multi-byte sequence, so a truncated
        // sequence passes through unchanged.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 15];
            i += 1;
        } else if (byte == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            out += third == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escapedField(std::string_view text, bool barsEscaped)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Backslashes are doubled here because visibleText leaves them alone; otherwise a caller's
        // literal backslash-n would read like an escaped line feed.
        if (c == '\\' || (barsEscaped && c == '|')) {
            escaped += '\\';
        }
        escaped += c;
    }
    return visibleText(escaped);
}

} // namespace Vorn::Log
