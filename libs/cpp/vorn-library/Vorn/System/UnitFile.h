#pragma once

#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// A systemd service unit of Type=notify for a program that runs through WinService: its text,
/// and writing and removing it in the unit folder ($VORN_SYSTEMD_UNIT_DIR when set, else the
/// folder given to setDirectory, by default /etc/systemd/system).
class VORN_API UnitFile {
public:
    struct Definition {
        std::string name; ///< unit name without ".service": letters, digits and ":_.@-"
        std::string displayName;
        std::string description;
        std::string executable; ///< full path of the program
        std::vector<std::string> arguments;
        std::vector<std::string> dependencies; ///< names of units this one requires, without ".service"
        std::string account;                   ///< user to run as; empty: the service manager's default (root)
    };

    static std::string directory();
    static void setDirectory(const std::string& directory);
    /// <directory>/<name>.service; a name that is not a plain unit name throws Win32Exception 87.
    static std::string path(const std::string& name);

    /// The unit text. Every ExecStart word is quoted by systemd's rules ('"' and '\' escaped,
    /// '%' as "%%", '$' as "$$"); '%' in the description is written as "%%". A name, account or
    /// dependency that is not a plain unit or user name, and any text with a control character
    /// or a line break, throws Win32Exception 87, so no value can add directives of its own.
    static std::string text(const Definition& definition);
};

} // namespace Vorn::System
