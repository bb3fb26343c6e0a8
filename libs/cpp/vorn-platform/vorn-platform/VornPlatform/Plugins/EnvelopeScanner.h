#pragma once

#include <optional>
#include <string_view>

namespace VornPlatform::Plugins {

/// Reads the "result" of a reply envelope without building its value: the service bus hands a
/// well-formed reply on as the very text it got, instead of parsing and writing it again. The
/// scan is stricter than the JSON reader (standard JSON only, no control bytes or surrogate
/// escapes in strings, nothing but blanks after the object), so a text it accepts reads the same
/// with the reader; for any other text it gives up, and the caller parses the text as before.
class EnvelopeScanner {
public:
    /// The "result" of a text that is one JSON object whose last top-level "result" member is a
    /// small integer literal; nothing otherwise.
    static std::optional<int> result(std::string_view text);
};

} // namespace VornPlatform::Plugins
