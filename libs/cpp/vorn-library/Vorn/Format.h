#pragma once

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <string>
#include <Vorn/Export.h>

namespace Vorn {

/// printf-style formatting into a new string. Pass std::string arguments as .c_str();
/// 64-bit integers with PRId64/PRIu64. The compiler checks every call.
VORN_API std::string format(const char* fmt, ...) VORN_PRINTF(1, 2);

/// The va_list form behind format, for other variadic helpers.
VORN_API std::string vformat(const char* fmt, va_list args) VORN_PRINTF(1, 0);

/// A duration in milliseconds as short text: "999ms" below one second, else "61.001s".
VORN_API std::string formatDurationMs(int64_t milliseconds);

template <class Rep, class Period> std::string formatDuration(std::chrono::duration<Rep, Period> duration)
{
    return formatDurationMs(
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

/// "text | class=className": a message with the class of the exception that carried it.
VORN_API std::string formatWithClass(const char* text, const char* className);

} // namespace Vorn
