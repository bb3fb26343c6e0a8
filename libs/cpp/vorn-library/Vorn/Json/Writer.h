#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vorn {
class Date;
class DateTime;
} // namespace Vorn

namespace Vorn::Json {

VORN_API extern const std::string _encodedNull;
VORN_API extern const std::string _encodedTrue;
VORN_API extern const std::string _encodedFalse;
VORN_API extern const std::string _encodedEmptyString;

/// The quoted JSON string literal of the bytes: '"', '\\' and control bytes escaped, UTF-8 and
/// '/' copied.
VORN_API std::string _encodeString(std::string_view text);
VORN_API std::string _encodeString(const std::string& text);
inline std::string _encodeString(const char* text)
{
    return _encodeString(std::string_view(text));
}
inline std::string encodeString(std::string_view text)
{
    return _encodeString(text);
}
/// The literal, or null for an empty optional.
VORN_API std::string encodeOptionalString(const std::optional<std::string>& text);

/// "null" for the null date, else the quoted Y-MM-DD text.
VORN_API std::string encode(const Date& date);
/// "null" for the null date-time, else the quoted "Y-M-D H:m:S" text.
VORN_API std::string encode(const DateTime& value);
VORN_API std::string toString(int64_t value);

/// The length of the literal encodeString() writes for the bytes (a control byte written \u00XX
/// counts six).
VORN_API size_t encodedStringSize(std::string_view text);
/// Gives `out` room for `bytes` more (and a reply's envelope around it), counted as a reply's bytes
/// while one is made on the thread (ReplyMeter): a text sized once is written without growing.
VORN_API void reserveForReply(std::string& out, size_t bytes);

// Appending forms used by the writer and the builders.
VORN_API void appendEncodedString(std::string& out, std::string_view text);
VORN_API void appendNumber(std::string& out, int64_t value);
VORN_API void appendUnsigned(std::string& out, uint64_t value);
/// The shortest text that reads back as the same double; NaN and infinities are written null.
VORN_API void appendDouble(std::string& out, double value);

} // namespace Vorn::Json
