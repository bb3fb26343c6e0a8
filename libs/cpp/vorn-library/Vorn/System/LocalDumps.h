#pragma once

#include <optional>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::System {

/// The local crash-dump settings of the running executable, kept as the registry key
/// "SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps\<executable file name>"
/// under HKEY_LOCAL_MACHINE. The crash handler (UnhandledException) honours them: while the key
/// exists, core dumps are allowed up to the hard limit, a crashing process changes to DumpFolder
/// before it dies, so that a plain kernel core pattern writes the core there, and the folder
/// keeps at most DumpCount cores. Registry errors throw Win32Exception as RegKey raises them;
/// writing needs the right to write the machine hive (5 otherwise).
class VORN_API LocalDumps {
public:
    struct Settings {
        std::string folder;
        int count = 0;
        int type = 0;
    };

    /// Creates or updates the key with DumpCount 10, DumpFolder (the application's folder) and
    /// DumpType 1.
    void enable();
    /// Deletes the key; a key that does not exist is no error.
    void disable();
    /// The settings of the running executable, when its key exists.
    static std::optional<Settings> read();

private:
    static std::string getKey();
};

} // namespace Vorn::System
