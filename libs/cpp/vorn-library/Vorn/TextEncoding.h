#pragma once

#include <string>
#include <Vorn/Encoding/Charsets.h>
#include <Vorn/Export.h>

namespace Vorn {

/// The text converted from one Windows code page to another (see Encoding::CodePageMap; 0 is the
/// system's charset). Nothing is refused: an invalid source byte becomes U+FFFD, a character the
/// target lacks becomes "?". An unknown code page or a failed conversion throws GenericException
/// "Cannot convert string. Source encoding: %d, output encoding: %d. (error=%d): %.100s.".
/// The empty text gives the empty text without any check.
VORN_API std::string transliterate(const std::string& text, int fromCodePage, int toCodePage);

/// The text itself when it is UTF-8, else the text converted from the code page.
VORN_API std::string ensureUtf8(const std::string& text, int codePage);

/// The text itself when it is UTF-8, else the text converted from the named charset; characters
/// that cannot be converted are left out. An unknown charset passes Boost.Locale's
/// invalid_charset_error through.
VORN_API std::string ensureUtf8(const std::string& text, Encoding::IanaCharset charset);

/// Unicode normalisation form C, of any length (the empty text gives the empty text). Text that is
/// not UTF-8 throws GenericException "NormalizeString failed | text=%s".
VORN_API std::string normalizeString(const std::string& text);

/// The normalised text in visual order for a left-to-right display (bidirectional algorithm with a
/// left-to-right paragraph).
VORN_API std::string reorderStringForDisplay(const std::string& text);

} // namespace Vorn
