#pragma once

#include <Vorn/Export.h>
#include <cstdarg>
#include <string>

namespace Vorn {

/// printf-style formatting into a new string. Pass std::string arguments as .c_str();
/// 64-bit integers with PRId64/PRIu64. The compiler checks every call.
VORN_API std::string format(const char* fmt, ...) VORN_PRINTF(1, 2);

/// The va_list form behind format, for other variadic helpers.
VORN_API std::string vformat(const char* fmt, va_list args) VORN_PRINTF(1, 0);

} // namespace Vorn
