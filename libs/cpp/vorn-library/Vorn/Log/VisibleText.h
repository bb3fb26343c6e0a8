#pragma once

#include <Vorn/Export.h>

#include <string>
#include <string_view>

namespace Vorn::Log {

/// The text on one line with every control character written out as visible text: line feed,
/// carriage return and tab as \n, \r and \t, the other C0 controls (NUL included) and DEL as \xNN,
/// the C1 controls and the line and paragraph separators as \uNNNN. What a record or a worker
/// printed can then neither start a line that looks like a record of its own nor make a terminal
/// act (escape sequences, bells, cursor moves). Backslashes stay as they are, so a text escaped
/// already reads the same. Other bytes, invalid UTF-8 included, pass unchanged.
VORN_API std::string visibleText(std::string_view text);

} // namespace Vorn::Log
