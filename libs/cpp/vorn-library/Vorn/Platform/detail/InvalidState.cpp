/*
 * Builds and throws the InvalidOperationException for a member called in a state that forbids it,
 * naming the function, file and line.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Platform/detail/InvalidState.h>

namespace Vorn::Platform::detail {

void throwInvalidState(const char* function, const char* file, int line)
{
    throw Vorn::InvalidOperationException(
        format("Invalid operation | func=%s | file=%s | line=%d", function, file, line));
}

} // namespace Vorn::Platform::detail
