#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/OperationRef.h>

#include <cstddef>
#include <string_view>

namespace Vorn::Platform {

/// Refuses a parameter longer than `maximum` bytes (a text, or a value as its JSON text), for what a
/// service keeps for as long as the caller likes: the caller's mistake, answered "invalidOperation"
/// as "Parameter is too long | parameter=NAME | bytes=N | maximum=M", stamped with `where`.
VORN_API void requireAtMostBytes(std::string_view parameter, size_t bytes, size_t maximum, const OperationRef& where);

} // namespace Vorn::Platform
