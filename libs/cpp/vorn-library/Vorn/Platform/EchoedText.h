#pragma once

#include <Vorn/Export.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Vorn::Platform {

/// The most bytes of a caller's text that an error echoes back.
inline constexpr std::size_t maxEchoedBytes = 256;

/// A caller's text as an error (or an error envelope's "service" and "operation") echoes it: as it
/// came when it holds at most maxEchoedBytes bytes; otherwise its first bytes up to that bound, in
/// whole UTF-8 characters, then "…(N bytes)" with the length of the whole text. The mark holds no
/// " | " and no "=", so a message of the form "Sentence | key=value" stays one field per key, and a
/// caller's 16 MiB name comes back in some 270 bytes, not twice over.
VORN_API std::string echoedText(std::string_view text);

} // namespace Vorn::Platform
