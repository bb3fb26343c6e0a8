#pragma once

#include <string>
#include <Vorn/Export.h>

namespace Vorn::System {

/// The process's private folders (pipes, locks, the temporary folder). Every folder it makes
/// is created with mode 0700; a folder that already exists is accepted only when it is a real
/// directory (not a symlink) owned by the effective user with no group or other permissions.
/// Anything else is refused with Win32Exception 5. Folders it did not create are never
/// chmod-ed or chown-ed.
class VORN_API RuntimeDir {
public:
    /// Creates (or checks) each component of `relative` below `base`, which must exist.
    /// Returns base + "/" + relative.
    static std::string privateFolder(const std::string& base, const std::string& relative);
    /// Creates one folder with 0700, or checks an existing one as above.
    static void ensurePrivate(const std::string& path);

    /// $XDG_RUNTIME_DIR/vorn/pipe; /run/vorn/pipe when euid is 0; /tmp/vorn-<uid>/pipe. Made or
    /// checked the first time it is asked for (again when the environment or user names another).
    static std::string pipes();
    /// pipes(), made or checked again: for when a pipe could not be made in it.
    static std::string recheckPipes();
    /// $VORN_LOCK_DIR when set and not empty (a private folder, made or checked as above);
    /// else /run/vorn/lock when euid is 0; $XDG_RUNTIME_DIR/vorn/lock; /tmp/vorn-<uid>/lock.
    static std::string locks();
    /// As locks(), with `runBase` in place of /run for root.
    static std::string locks(const std::string& runBase);
    /// A new folder mkdtemp("${TMPDIR:-/tmp}/vorn-XXXXXX"), mode 0700, without trailing '/'.
    static std::string createProcessTemp();
    /// $TMPDIR when set and not empty, else "/tmp".
    static std::string tempBase();
};

} // namespace Vorn::System
