#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::Security {

/// The 32-byte master keys of data protection, one per user and one per machine, each kept in
/// a file of mode 0600 inside a private (0700) folder. Thread-safe; several processes may
/// create the same key at once and all end up with the first one written.
class VORN_API MasterKey {
public:
    MasterKey() = delete;

    static constexpr size_t Size = 32;

    /// ${XDG_DATA_HOME:-$HOME/.local/share}/vorn/user.key
    static std::string userKeyFile();
    /// /var/lib/vorn/machine.key (usable by root only)
    static std::string machineKeyFile();

    /// Reads the key file, creating it with fresh random bytes when it does not exist. An
    /// existing file must be a regular file (not a symlink) owned by the effective user with
    /// mode 0600, or Win32Exception 5 is thrown; a file of the wrong size throws 13.
    static std::string loadOrCreate(const std::string& file);
};

} // namespace Vorn::Security
