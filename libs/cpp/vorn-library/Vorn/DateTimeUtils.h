#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <Vorn/DateTime.h>
#include <Vorn/Export.h>

/// Date-time text in a caller-chosen strftime/strptime layout ("%Y-%m-%d %H:%M:%S").
namespace Vorn::DateTimeUtils {

/// The date-time the text spells in the format (read with the classic locale), or no value.
/// Fields the format does not name stay 0 (so "%H:%M" gives year 1900, month 1, day 0); the
/// fields are not range-checked; text after the consumed part is ignored.
VORN_API std::optional<DateTime> tryParseDateTime(const std::string& text, std::string_view format);

/// A regular expression (ECMAScript) for text of the layout: %Y becomes \d{4}; %m, %d, %H, %M and
/// %S become \d{1,2}; nothing else is changed or escaped. An invalid result throws std::regex_error.
VORN_API std::regex dateTimeFormatToRegex(std::string_view format);

} // namespace Vorn::DateTimeUtils
