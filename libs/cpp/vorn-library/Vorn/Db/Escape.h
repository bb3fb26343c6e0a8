#pragma once

#include <Vorn/Export.h>

#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Db {

/// The text with every single quote doubled, for a standard SQL string literal. Safe only where
/// backslashes are not escapes (standard_conforming_strings); bound parameters are the safe form.
VORN_API std::string escape(std::string_view text);
VORN_API std::string escape(char c);
/// Each value escaped and quoted, joined by "," without spaces: 'a','b'. Empty for no values.
VORN_API std::string format(const std::vector<std::string>& values);

} // namespace Vorn::Db
