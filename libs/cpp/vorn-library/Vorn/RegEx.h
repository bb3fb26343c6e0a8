#pragma once

#include <regex>
#include <string>
#include <Vorn/Export.h>

namespace Vorn {

// Regular expressions with the standard library's syntax options and errors, run by a matcher
// that keeps its state on the heap, so that long outside text cannot exhaust the stack. Compiled
// patterns are cached; every function is thread-safe.

/// Whether the pattern matches the whole text. An invalid pattern, or a match too complex to finish,
/// throws std::regex_error. Runs in bounded stack on any length of text.
VORN_API bool regExMatch(const std::string& pattern, const std::string& text,
                         std::regex_constants::syntax_option_type options = std::regex_constants::ECMAScript);

/// Every match replaced by `replacement`, whose $&, $`, $', $n and $$ follow the ECMAScript rules.
/// Throws std::regex_error as regExMatch does.
VORN_API std::string regExReplace(const std::string& pattern, const std::string& text, const std::string& replacement,
                                  std::regex_constants::syntax_option_type options = std::regex_constants::ECMAScript);

} // namespace Vorn
