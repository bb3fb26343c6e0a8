#pragma once

// A small JSON reader and string quoting for the library's own files (the registry's value files
// and the version note), which must not depend on the Variant layer. Not exported.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vorn::detail {

struct JsonNode {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text; // a string's bytes, or a number's literal text
    bool flag = false;
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;

    /// The first member with exactly this key, or null.
    const JsonNode* member(std::string_view key) const;
};

/// Reads one JSON document (surrounding white space allowed); false on any syntax error.
bool parseJson(std::string_view text, JsonNode& out);

/// The text as a quoted JSON string; bytes at or above 0x80 pass through unchanged.
std::string quoteJson(std::string_view text);

} // namespace Vorn::detail
