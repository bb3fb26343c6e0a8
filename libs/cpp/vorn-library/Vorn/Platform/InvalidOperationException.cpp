/*
 * Defines the exception's virtual destructor out of line, in the library.
 */
#include <Vorn/Platform/InvalidOperationException.h>

namespace Vorn::Platform {

InvalidOperationException::~InvalidOperationException() = default;

} // namespace Vorn::Platform
