#pragma once

#include <Vorn/Export.h>

#include <string>
#include <sys/stat.h>

namespace Vorn::FileSystem {

/// The rule for files and folders whose content decides what code the process runs (plug-ins,
/// their folder, the trust store): owned by root or by the process's effective user, and not
/// writable by the group or by others, as OpenSSH's StrictModes asks of its key files.
class VORN_API TrustedPath {
public:
    /// Empty when `status` passes; otherwise the message that names the path:
    /// "Unsafe ownership or permissions | path=%s | owner=%u | mode=%04o".
    static std::string problem(const struct stat& status, const std::string& path);
    /// Checks the path itself (a symbolic link is followed, as for a configured folder); throws
    /// GenericException with problem()'s text, or Win32Exception when it cannot be looked at.
    static void require(const std::string& path);
};

} // namespace Vorn::FileSystem
