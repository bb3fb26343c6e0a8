#include <Vorn/Utf8.h>

#include <iterator>

// The library's exception classes are thrown from here and caught by type in other modules,
// so their type information must be visible outside this hidden-visibility library.
#pragma GCC visibility push(default)
#include <utf8cpp/utf8.h>
#pragma GCC visibility pop

namespace Vorn {

std::string narrow(const char16_t* text, size_t length)
{
    std::string result;
    if (length == 0) {
        return result;
    }
    result.reserve(length);
    utf8::utf16to8(text, text + length, std::back_inserter(result));
    return result;
}

std::u16string widen(const char* text, size_t length)
{
    std::u16string result;
    if (length == 0) {
        return result;
    }
    result.reserve(length);
    utf8::utf8to16(text, text + length, std::back_inserter(result));
    return result;
}

std::filesystem::path utf8(const std::string& text)
{
    return std::filesystem::path(text);
}

std::filesystem::path utf8(std::string_view text)
{
    return std::filesystem::path(text);
}

bool isUtf8(const std::string& text)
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
