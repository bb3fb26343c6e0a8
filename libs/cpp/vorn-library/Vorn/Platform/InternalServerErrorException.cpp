/*
 * Defines the exception's virtual destructor out of line, in the library.
 */
#include <Vorn/Platform/InternalServerErrorException.h>

namespace Vorn::Platform {

InternalServerErrorException::~InternalServerErrorException() = default;

} // namespace Vorn::Platform
