#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VornPlatform::CrashReporting {

/// Finds, in the memory of another process (stopped), the plug-ins the loader loaded from their
/// sealed in-memory copies, and the installed file each one is a copy of. The loader knows such a
/// plug-in only as "/proc/self/fd/N" and the memory map as "/memfd:vorn-plugin:<path> (deleted)";
/// a debugger opening either name gets nothing, or another file. The installed path counts only
/// when that file is still there and carries the build-id of the loaded copy, so a plug-in that
/// was replaced since the load is never shown with the symbols of its successor.
class PluginImages {
public:
    /// A mapping of the process, as its memory map lists it.
    struct Region {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t offset = 0;
        std::string path;
    };
    struct Image {
        uint64_t nameField = 0; ///< address of the loader's pointer to the object's name
        std::string mappedName; ///< the path of the copy's mappings in the memory map
        std::string installedPath;
    };

    /// `mem` is the process's open memory file, `auxv` the content of its auxiliary vector.
    /// What cannot be read is left out, never guessed.
    static std::vector<Image> find(int mem, const std::string& auxv, const std::vector<Region>& regions);
};

} // namespace VornPlatform::CrashReporting
