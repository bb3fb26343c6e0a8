#include <Vorn/ReplyMeter.h>
#include <Vorn/Utf8.h>

#include <cstdint>
#include <cstring>
#include <iterator>

// The library's exception classes are thrown from here and caught by type in other modules,
// so their type information must be visible outside this hidden-visibility library.
#pragma GCC visibility push(default)
#include <utf8cpp/utf8.h>
#pragma GCC visibility pop

namespace Vorn {

namespace {

// Both directions share this shape: nothing is read for an empty text, and the checked conversion
// throws on malformed input.
template <class Result, class Unit, class Convert>
Result convertChecked(const Unit* text, size_t length, Convert convert)
{
    Result result;
    if (length == 0) {
        return result;
    }
    result.reserve(length);
    convert(text, text + length, std::back_inserter(result));
    return result;
}

} // namespace

std::string narrow(const char16_t* text, size_t length)
{
    return convertChecked<std::string>(text, length,
                                       [](auto first, auto last, auto out) { utf8::utf16to8(first, last, out); });
}

std::u16string widen(const char* text, size_t length)
{
    return convertChecked<std::u16string>(text, length,
                                          [](auto first, auto last, auto out) { utf8::utf8to16(first, last, out); });
}

std::filesystem::path utf8(const std::string& text)
{
    return std::filesystem::path(text);
}

std::filesystem::path utf8(std::string_view text)
{
    return std::filesystem::path(text);
}

bool isUtf8(std::string_view text)
{
    // Every parameter text of the bus passes here: ASCII goes eight bytes at a time, and a
    // character beyond it is checked by its lead byte's ranges (no overlong form, no surrogate,
    // nothing above U+10FFFF), as the UTF-8 definition lists them.
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = at + text.size();
    const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (at < end) {
        if (end - at >= 8) {
            uint64_t word;
            std::memcpy(&word, at, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = 0;
        unsigned char secondMin = 0x80;
        unsigned char secondMax = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                secondMin = 0xA0; // overlong below
            else if (lead == 0xED)
                secondMax = 0x9F; // surrogates above
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                secondMin = 0x90; // overlong below
            else if (lead == 0xF4)
                secondMax = 0x8F; // beyond U+10FFFF above
        } else {
            return false;
        }
        if (static_cast<size_t>(end - at) < length || at[1] < secondMin || at[1] > secondMax)
            return false;
        for (size_t i = 2; i < length; ++i) {
            if (!continuation(at[i]))
                return false;
        }
        at += length;
    }
    return true;
}

std::string validUtf8(std::string text)
{
    if (isUtf8(text))
        return text;
    // The mended copy is a reply's bytes while one is made on the thread.
    ReplyMeter::taken(text.size() + 16);
    std::string valid;
    valid.reserve(text.size() + 16);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    return valid;
}

std::string limitUtf8(const std::string& text, size_t max)
{
    if (text.size() <= max) {
        return text;
    }
    // Cut before the character that the first dropped byte belongs to: a character that ends
    // exactly at the limit is kept whole.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

} // namespace Vorn
