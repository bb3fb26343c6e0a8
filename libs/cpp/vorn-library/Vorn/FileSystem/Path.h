#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <Vorn/Export.h>

namespace Vorn::FileSystem {

/// Text operations on paths and the process's well-known paths. POSIX rules: '/' is the only
/// separator, '\\' and ':' are ordinary name bytes, names are bytes passed through unchanged.
/// All members are static and may be called from any thread. File-system failures are the
/// path library's own std::filesystem::filesystem_error, not wrapped.
class VORN_API Path {
public:
    static constexpr char separator = '/';

    /// The part after the last '/'; the whole text without one; empty when it ends with '/'.
    static std::string parseFilename(const std::string& path);
    /// The part before the last '/'; empty when there is none or it is the first character.
    static std::string parseDirectoryPath(const std::string& path);
    /// The last component without its extension (".profile" is all stem).
    static std::string parseFilenameWithoutExtension(const std::string& path);
    /// The extension of the last component with its dot ("a." gives "."), empty when none.
    static std::string parseExtension(const std::string& path);
    /// parseExtension without its dot.
    static std::string parseFormat(const std::string& path);
    /// The path with its extension replaced; a missing dot is added, an empty extension removes it.
    static std::string replaceExtension(const std::string& path, const std::string& extension);
    /// Resolves ".." parts lexically and joins with '/'. A leading ".." of a relative path is
    /// dropped; the root of an absolute path is kept ("/../etc" gives "/etc").
    static std::string normalizePath(const std::string& path);
    /// The full path for the current folder, "." and ".." resolved lexically.
    static std::string absolute(const std::string& path);
    /// `path` relative to `base`, both weakly canonical first; "." when equal.
    static std::string relative(std::string_view path, std::string_view base);
    static std::string currentPath();

    /// The running executable (read once from /proc/self/exe, no length limit).
    static std::filesystem::path stdExePath();
    static std::string exePath();
    /// The executable's folder with a trailing '/'.
    static std::string exeFolder();

    /// The process's private temporary folder with a trailing '/': made once per process with
    /// mkdtemp (mode 0700) and made again, under the same name and checks, if it was deleted.
    static std::string getTempPath();
    /// "<temp folder>tmp-<ms hex>-<thread id>.<extension>", a name no regular file uses yet.
    /// The file is not created; use createTempFile to get the file itself.
    static std::string getTempPathName(const std::string& extension);
    /// A new empty file (mode 0600, created exclusively) in the temporary folder, named as
    /// getTempPathName names it; returns its path.
    static std::string createTempFile(const std::string& extension);
    /// Removes the temporary folder with its content, when it was made; a later getTempPath
    /// makes it again under the same name.
    static void removeTempPath();

    /// Creates the folder with every missing parent: Directory::createDirectories.
    static void createPath(const std::string& path, bool failIfExists);
};

} // namespace Vorn::FileSystem
