/*
 * Defines only the destructor out of line; everything else is inline.
 */
#include <Vorn/IO/NullStream.h>

namespace Vorn::IO {

NullStream::~NullStream() = default;

} // namespace Vorn::IO
