#include <Vorn/Utf8.h>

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
    return utf8::is_valid(text.begin(), text.end());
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
