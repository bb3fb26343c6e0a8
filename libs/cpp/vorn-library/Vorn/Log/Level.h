#pragma once

#include <cstdint>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::Log {

/// Level of a log record. The numbers are not in severity order: severity from low to high is
/// Trace, Debug, Notice, Info, Warning, Error, Critical, and is decided only by levelGreater.
enum class Level : int32_t {
    Info = 0,
    Warning = 1,
    Error = 2,
    Notice = 3,
    Debug = 4,
    Trace = 5,
    Critical = 6,
};

/// True when a is strictly more severe than b. Throws std::out_of_range for a value outside 0 to 6.
VORN_API bool levelGreater(Level a, Level b);

/// The level named exactly (ASCII case folded, no trimming) "Info", "Warning", "Error", "Notice",
/// "Debug", "Trace" or "Critical"; anything else throws GenericException "Unknown log level: %s".
VORN_API Level parseLevel(std::string_view name);

/// The level's name, "Unknown" for a value outside the seven levels.
VORN_API std::string_view levelName(Level level);

} // namespace Vorn::Log
