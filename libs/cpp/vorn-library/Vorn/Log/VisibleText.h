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

/// A field of a log line that reads back as the record's own text: a backslash doubled and, where
/// `barsEscaped`, a "|" written "\|"; then every control character as visibleText() writes it.
/// Undoing these gives the text as it was logged, so a text that only looks escaped (a caller's
/// "a\nb", a backslash and an n) shows apart from one holding a line break. The console and the
/// log files write their fields with it.
VORN_API std::string escapedField(std::string_view text, bool barsEscaped = false);

} // namespace Vorn::Log
