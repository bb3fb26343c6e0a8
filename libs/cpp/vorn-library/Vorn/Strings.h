#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn {

// Byte-wise helpers on UTF-8 text. Case and white space concern ASCII only; bytes of 0x80 and
// above pass through unchanged. None keeps shared state. The regular-expression matchers are in
// <Vorn/RegEx.h>.

/// The limit callers pass when they want every part.
inline constexpr int64_t kExplodeNoLimit = 10'000'000;

/// Splits at any of the delimiter bytes. Once limit - 1 parts are taken, the last part keeps the
/// rest of the text, delimiters included. With skipEmpty, empty parts are dropped and do not count.
VORN_API std::vector<std::string> explode(std::string_view text, std::string_view delimiters,
                                          int64_t limit = kExplodeNoLimit, bool skipEmpty = false);

/// Splits at each occurrence of a delimiter string; empty parts stay. An empty delimiter never matches.
VORN_API std::vector<std::string> explodeByString(std::string_view text, std::string_view delimiter);

/// Without leading and trailing blanks, TAB, LF, VT, FF and CR.
VORN_API std::string trim(std::string_view text);
/// The text without leading and trailing blanks, TABs, CRs and LFs, the blanks a line of a settings
/// file may carry around its value; a view into the same text.
VORN_API std::string_view trimBlanks(std::string_view text);

VORN_API std::string toLower(std::string_view text);
VORN_API std::string toUpper(std::string_view text);

/// Every occurrence of `from` replaced by `to`, left to right; inserted text is not searched again.
VORN_API std::string replace(std::string_view text, std::string_view from, std::string_view to);

/// The same with letters compared case-insensitively under the global locale.
VORN_API std::string ireplace(const std::string& text, const std::string& from, const std::string& to);

/// The text with each of \ ^ . $ | ( ) { } [ ] * + ? / preceded by a backslash.
VORN_API std::string escapeRegex(const std::string& text);

/// A file mask ("*plugin_*.so") as an unanchored regular expression (".*plugin_.*\.so").
VORN_API std::string wildcardToRegex(const std::string& mask);

/// Whether the whole text matches the pattern, where "*" stands for any run of characters and
/// "?" for exactly one. Case-sensitive.
VORN_API bool wildcardMatch(const char* text, const char* pattern);

/// An optional sign (only "+" with unsignedOnly) and at least one digit, nothing else. The range
/// is not checked.
VORN_API bool isInt(std::string_view text, bool unsignedOnly = false);

/// Parses a decimal int. False, with `value` unchanged, when the text is not an integer or does
/// not fit in an int.
VORN_API bool tryParseInt(std::string_view text, int& value);

/// "1023 B", "1.5 KB", "1.0 MB", "5.0 GB".
VORN_API std::string formatBytes(int64_t bytes);

} // namespace Vorn
