#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Console {

/// Splits one command-line text into argv elements by the Windows C runtime's rules, the inverse
/// of CmdLine::escapeParam: blanks and tabs separate; quotes group; 2n backslashes before a quote
/// give n backslashes and the quote toggles grouping, 2n+1 give n and a literal quote; other
/// backslashes are literal. Nothing here is a shell: no variable, glob or separator is special.
VORN_API std::vector<std::string> splitCommandLine(std::string_view text);

} // namespace Vorn::Console
