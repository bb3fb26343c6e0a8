#pragma once

#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::System {

/// Opens a document or starts a program, detached from this process (its own session,
/// standard streams on /dev/null, in no job). Nothing goes through a shell: the parameters are
/// split into argv by the Windows command-line rules (blanks separate, quotes group,
/// backslashes escape only before a quote).
class VORN_API Shell {
public:
    /// Verb "" or "open": an executable file is started with the parameters in `directory`;
    /// any other file is handed to xdg-open. Other verbs, or no xdg-open, fail with 31.
    /// Failures throw GenericException "Shell execute failed | error=%d" with that number as
    /// the code: 2 not found, 3 bad folder, 5 access denied, 11 bad format, 31 no handler.
    /// `show` is accepted and ignored.
    static void execute(std::string_view file, std::string_view parameters, std::string_view operation,
                        std::string_view directory, int show);
};

} // namespace Vorn::System
