#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn {

/// UTF-16 text of the given length in code units, as UTF-8. Malformed input throws the UTF-8
/// library's exceptions (utf8::invalid_utf16 for an unpaired surrogate).
VORN_API std::string narrow(const char16_t* text, size_t length);
inline std::string narrow(std::u16string_view text)
{
    return narrow(text.data(), text.size());
}

/// UTF-8 text of the given length in bytes, as UTF-16 (surrogate pairs above U+FFFF). Malformed
/// input throws utf8::not_enough_room, utf8::invalid_utf8 or utf8::invalid_code_point.
VORN_API std::u16string widen(const char* text, size_t length);
inline std::u16string widen(std::string_view text)
{
    return widen(text.data(), text.size());
}

/// A file-system path from UTF-8 text.
VORN_API std::filesystem::path utf8(const std::string& text);
VORN_API std::filesystem::path utf8(std::string_view text);

/// True when the whole text is well-formed UTF-8 (no overlong form, surrogate or value above U+10FFFF).
VORN_API bool isUtf8(std::string_view text);

/// The text as valid UTF-8: each malformed sequence replaced by U+FFFD (the text itself when it is
/// UTF-8 already). Bytes below 0x80 are never touched, so JSON text stays JSON.
VORN_API std::string validUtf8(std::string text);

/// The longest prefix of at most `max` bytes that does not end inside a character.
VORN_API std::string limitUtf8(const std::string& text, size_t max);

} // namespace Vorn
