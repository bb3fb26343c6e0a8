#pragma once

// What the writer leaves out of or replaces in the text it writes. Library-internal.

#include <cstddef>
#include <string>
#include <string_view>

namespace Vorn::Xml::detail {

/// The length of the UTF-8 character at `at` when it is well formed and XML can carry it (no
/// overlong form, surrogate, value above U+10FFFF, U+FFFE or U+FFFF); 0 otherwise. Only for a
/// byte from 0x80 up. `invalidLength` is set to the bytes a replacement stands for (the lead and
/// the continuation bytes that belonged to it).
inline size_t utf8CharLength(std::string_view text, size_t at, size_t& invalidLength)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t length = 0;
    unsigned value = 0;
    unsigned minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        invalidLength = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < length && at + i < text.size() && (byte(at + i) & 0xC0) == 0x80; ++i)
        value = (value << 6) | (byte(at + i) & 0x3F);
    if (i < length || value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
        value == 0xFFFF) {
        invalidLength = i;
        return 0;
    }
    return length;
}

/// The Unicode replacement character, written where the text holds bytes that are no UTF-8.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

/// The text as XML 1.0 can carry it: the control bytes it does not allow (all below 0x20 but
/// TAB, LF and CR) left out and, under encoding 65001 (UTF-8), each malformed sequence replaced by
/// U+FFFD, so a standard reader takes what the writer wrote.
inline std::string xmlText(const std::string& text, int encoding)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 || encoding != 65001) {
            if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r')
                out += text[i];
            ++i;
            continue;
        }
        size_t invalid = 0;
        if (const size_t length = utf8CharLength(text, i, invalid)) {
            out.append(text, i, length);
            i += length;
        } else {
            out += replacementCharacter;
            i += invalid;
        }
    }
    return out;
}

} // namespace Vorn::Xml::detail
