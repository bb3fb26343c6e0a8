#pragma once

// Reading the text a database gives for a number, so that a value is taken only in a type that
// holds it as the database does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vorn::Db::detail {

/// The integer of a text of decimal digits with an optional leading "-", when it fits 64 bits.
std::optional<int64_t> integerOfText(std::string_view text);

/// The double of a number's text when the double is that number: it reads back as the same
/// decimal (0.1, 1.0e+19, 99.9, -0.0, 9007199254740992), or the text names an infinity or NaN.
/// None for a number the double would round (9007199254740993, 0.12345678901234567890) or cannot
/// reach (1e400), and for what is no number.
std::optional<double> exactDoubleOfText(std::string_view text);

/// Whether the text is a number: decimal digits with an optional "-", point and exponent, or an
/// infinity or NaN.
bool isNumberText(std::string_view text);

/// The plain number of a money text as PostgreSQL writes it: an optional "-", a currency symbol
/// ("$", or a non-ASCII sign such as the euro's), digits grouped by "," in threes and an optional
/// fraction ("-$1,234.56" gives "-1234.56"). None for any other text.
std::optional<std::string> numberOfMoneyText(std::string_view text);

/// Whether a double holds the integer exactly.
bool doubleHolds(int64_t integer);

} // namespace Vorn::Db::detail
