#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace Vorn::Data {

/// The longest duration readers take: half of what the clocks' counts hold (nanoseconds in 64
/// bits, about 292 years), so that a deadline that far from any time the clocks show still fits
/// them. A longer one would wrap round to a short or negative time where it is added to a clock's
/// time or compared with a difference of two; readers refuse it.
inline constexpr std::chrono::milliseconds longestDuration =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max() / 2);

/// Reads a duration written as digits with an optional unit "h", "min", "s" or "ms" (in any
/// letter case; no unit means milliseconds) and nothing else around them. Null when the text has
/// another form; std::out_of_range when the number does not fit a 32-bit signed integer.
/// Shared by the INI reader and the configuration tree; not part of the library's interface.
std::optional<std::chrono::milliseconds> parseDurationText(std::string_view text);

/// The text parseDurationText reads back as the same duration: the decimal count of milliseconds,
/// or, when that count does not fit 32 bits, the count in the largest unit that holds it exactly.
/// Null when no such form exists (a negative duration, or one no unit holds exactly).
std::optional<std::string> formatDurationText(std::chrono::milliseconds duration);

} // namespace Vorn::Data
