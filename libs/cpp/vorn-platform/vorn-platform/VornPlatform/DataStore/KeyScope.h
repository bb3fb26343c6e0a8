#pragma once

#include <string>
#include <string_view>

namespace VornPlatform::DataStore {

/// The keys a prefix of a delete or a subtree read names: the key itself and the keys below it,
/// whose next character is the "." that separates the parts of a key ("app.a" names app.a and
/// app.a.x, never its sibling app.ab). A prefix that is empty or ends in "." already names the
/// separator: it covers every key that begins with it.
inline bool keyCoveredBy(std::string_view key, std::string_view prefix)
{
    return key.starts_with(prefix) &&
           (prefix.empty() || prefix.back() == '.' || key.size() == prefix.size() || key[prefix.size()] == '.');
}

/// The text every key below the prefix begins with: the prefix and its separator.
inline std::string keysBelow(const std::string& prefix)
{
    return prefix.empty() || prefix.back() == '.' ? prefix : prefix + ".";
}

} // namespace VornPlatform::DataStore
