#pragma once

namespace Vorn::Platform::detail {

/// Throws Vorn::InvalidOperationException "Invalid operation | func=%s | file=%s | line=%d" for a
/// member called in a state that does not allow it. Pass VORN_PLATFORM_WHERE: compilers without
/// std::source_location build the same message.
[[noreturn]] void throwInvalidState(const char* function, const char* file, int line);

} // namespace Vorn::Platform::detail

#define VORN_PLATFORM_WHERE __PRETTY_FUNCTION__, __FILE__, __LINE__
