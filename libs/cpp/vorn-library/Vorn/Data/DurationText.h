#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace Vorn::Data {

/// The longest duration the clocks hold: their counts are nanoseconds in 64 bits (about 292
/// years). A longer one would wrap where it is compared with a clock's time; readers refuse it.
inline constexpr std::chrono::milliseconds longestDuration =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());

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
