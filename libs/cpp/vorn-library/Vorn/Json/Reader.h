#pragma once

#include <Vorn/Export.h>
#include <Vorn/Json/ParserException.h>
#include <Vorn/Variant.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

/// What parse makes of the numbers a reader keeps as they were sent, and the ones it found.
struct NumbersAsSent {
    /// Every fraction or exponent is read as its text too (a plain text, as if it had come quoted):
    /// a double keeps fewer digits than some callers send.
    bool fractions = false;
    /// The numbers the reader cannot hold (an integer beyond 64 bits, a fraction beyond a double's
    /// range or so small it would read as 0) are read as their text, not refused: each is found here
    /// by the first byte of that text, as the value's string().data() gives it, so that it is told
    /// from a text the caller sent. Empty in most documents.
    std::vector<const char*> outOfRange;

    /// Whether the value is one of the numbers in outOfRange.
    bool isOutOfRange(const Variant& value) const
    {
        return !outOfRange.empty() && value.isString() &&
               std::find(outOfRange.begin(), outOfRange.end(), value.string().data()) != outOfRange.end();
    }
};

/// As parse and parseWhole, in the same one pass over the text, numbers read as `numbers` says:
/// filled with those the reader could not hold.
VORN_API Variant parse(std::string_view text, NumbersAsSent& numbers);
VORN_API Variant parseWhole(std::string_view text, NumbersAsSent& numbers);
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
