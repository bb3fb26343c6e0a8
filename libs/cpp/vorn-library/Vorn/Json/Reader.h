#pragma once

#include <Vorn/Export.h>
#include <Vorn/Json/ParserException.h>
#include <Vorn/Variant.h>

#include <string>
#include <string_view>

namespace Vorn::Json {

/// Nesting of arrays and objects beyond this depth throws ParserException, so that hostile text
/// cannot exhaust the stack.
inline constexpr int maxNestingDepth = 512;

/// The value of the first JSON value in the text (objects become maps, arrays vectors, numbers
/// int32, int64 or double). An empty text gives null; text after the first value is not read.
/// Throws ParserException, or GenericException "Invalid character #%d at %td".
VORN_API Variant parse(std::string_view text);
VORN_API Variant parse(const std::string& text);
inline Variant parse(const char* text)
{
    return parse(std::string_view(text));
}
/// As parse, but the text must hold that one value: anything other than white space after it
/// throws ParserException "Text after the JSON value | at=%td" (its offset).
VORN_API Variant parseWhole(std::string_view text);
/// Whether anything other than white space follows the text's first value, found by its quotes
/// and brackets alone, without reading it (whether the value itself is valid JSON, or text that
/// starts none, is left to its parser): the check of parseWhole for text a reader further on parses.
VORN_API bool hasTextAfterValue(std::string_view text);

/// Whether the text's arrays and objects, found by their brackets outside strings, nest deeper than
/// `limit` anywhere (without reading the text as JSON: malformed text is its parser's to refuse).
VORN_API bool nestsDeeperThan(std::string_view text, int limit);

/// The content of a JSON string (without its quotes) with its escapes resolved; \u escapes
/// become UTF-8. A bad escape throws GenericException "... can not be decoded ...".
VORN_API std::string decodeJsonString(const std::string& text);

} // namespace Vorn::Json
