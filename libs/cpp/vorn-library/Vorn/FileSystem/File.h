#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <Vorn/DateTime.h>
#include <Vorn/Export.h>

namespace Vorn::FileSystem {

/// Operations on single files. All members are static. Failures are the path library's
/// std::filesystem::filesystem_error named after the operation, or GenericException where the
/// member says so.
class VORN_API File {
public:
    /// True for an existing regular file; false for a folder or a missing path.
    static bool exists(std::string_view path);
    /// Removes the file (or an empty folder); true when something was removed. Without
    /// throwOnError every failure gives false.
    static bool remove(std::string_view path, bool throwOnError);
    /// Copies one file with its permissions; an existing destination fails without overwrite.
    static void copy(std::string_view source, std::string_view destination, bool overwrite);
    /// Renames or moves (across file systems by copy and remove). With failIfExists an existing
    /// destination file throws "File %s can not be moved to an existing file %s"; the check and
    /// the move are one atomic step.
    static void move(std::string_view source, std::string_view destination, bool failIfExists);
    /// Sets the last-write time to now; a missing file is not created but fails.
    static void touch(const std::string& path);
    static uint64_t fileSize(const std::string& path);
    /// The last-write time at second resolution, in UTC when `utc` is set, else in local time.
    static DateTime lastWriteTime(const std::string& path, bool utc);
    /// The name with the nine characters " * / : < > ? \ | turned into '-', cut at a NUL.
    /// "." and ".." come back as "-" and "--", so the result never names a folder itself.
    static std::string makeFileNameValid(const std::string& name);
    /// Gives the file the default access-control list of its folder, when the folder has one.
    static void inheritPermissions(const std::string& path);
    /// Creates a new empty file with mode 0600; fails when anything exists at the path
    /// (symlinks included).
    static void createExclusive(const std::string& path);
};

} // namespace Vorn::FileSystem
