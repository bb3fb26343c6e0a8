#pragma once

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
    /// Walks the folder and hands each line of its listing to `emit` as the entry is read:
    /// "time\tmark\tsize\tname" for files and folders (`detailed`), or the names of every entry.
    /// What `emit` throws ends the walk.
    void list(const Path& folder, bool detailed, const std::function<void(const std::string& line)>& emit) const;

private:
    std::string m_root;
};

} // namespace Vorn::Net::Ftp
