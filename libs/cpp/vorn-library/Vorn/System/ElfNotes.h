#pragma once

#include <optional>
#include <string>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/System/ElfImage.h>

namespace Vorn::System {

/// The notes our binaries carry in place of Windows version resources and debug identities:
/// the version note (section ".note.vorn.version", owner "VORN", type 1, a NUL-terminated JSON
/// text with ProductVersion, FileVersion, FileDescription and CompanyName), which the build
/// embeds in every binary it makes, and the GNU build-id that the linker writes.
class VORN_API ElfNotes {
public:
    static constexpr const char* versionOwner = "VORN";
    static constexpr uint32_t versionType = 1;

    /// The notes of a loaded module (a dlopen handle or link map), read from its PT_NOTE
    /// segments in memory; empty for a handle that names no loaded module.
    static std::vector<ElfImage::Note> ofModule(void* module);
    /// The notes of a file, read from its section table without loading it; empty when the
    /// file cannot be read or is not an ELF file.
    static std::vector<ElfImage::Note> ofFile(const std::string& path);

    /// The JSON text of the version note, when there is one.
    static std::optional<std::string> versionJson(const std::vector<ElfImage::Note>& notes);
    /// The bytes of the GNU build-id note; empty when there is none.
    static std::vector<uint8_t> buildId(const std::vector<ElfImage::Note>& notes);
};

} // namespace Vorn::System
