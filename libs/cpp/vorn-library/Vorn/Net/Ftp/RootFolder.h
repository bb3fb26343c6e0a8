#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::Net::Ftp {

/// The file-system side of the FTP server: FTP paths as lists of names beneath one root folder,
/// opened name by name without following any symbolic link, so no path or link leads outside.
class VORN_API RootFolder {
public:
    using Path = std::vector<std::string>;

    explicit RootFolder(std::string root);

    /// The path an argument names: from the root when it begins with "/" or "\", else from
    /// `current`. Separators "/" and "\" both count; empty and "." names are dropped; ".." drops
    /// the name before it and never climbs above the root.
    static Path resolve(const Path& current, const std::string& argument);
    /// Whether a command argument can name a file or folder: never with NUL (the system would
    /// take the name only up to it, so "a\0b" would write "a"), CR or LF.
    static bool acceptableArgument(const std::string& argument);
    /// "/a/b/" for {"a","b"}, "/" for the root.
    static std::string display(const Path& path);

    /// Opens (O_PATH) the folder, creating missing ones when asked; throws GenericException when a
    /// name is missing, is no folder, or is a symbolic link.
    int openFolder(const Path& path, bool create) const;
    /// Walks the folder and hands each line of its listing to `emit` as the entry is read: for
    /// files and folders the line of `ls -l` ("-rw-r--r-- 1 ftp ftp 250 Dec 14 09:30 name", a
    /// year in place of the time for entries older than half a year or from the future, times in
    /// local time; `detailed`), or the names of every entry. The temporary files of uploads under
    /// way are never listed. `now` is the time the age of an entry counts from. What `emit` throws
    /// ends the walk.
    void list(const Path& folder, bool detailed, std::chrono::system_clock::time_point now,
              const std::function<void(const std::string& line)>& emit) const;
    /// Whether a name is that of an upload's temporary file (".upload-….part").
    static bool isUploadPart(const std::string& name);

private:
    std::string m_root;
};

} // namespace Vorn::Net::Ftp
