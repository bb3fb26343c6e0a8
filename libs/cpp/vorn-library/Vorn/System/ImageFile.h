#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// The raw bytes of the named section of an executable file on disk: an ELF file (by its magic)
/// through ElfImage, any other file through the PE reader (PeImage), with their errors. Errors
/// of the file stream itself (a missing file) pass through as it raises them.
VORN_API std::vector<uint8_t> getSectionBytes(const std::string& path, const std::string& sectionName);
/// getSectionBytes(path, ".text").
VORN_API std::vector<uint8_t> getBytes(const std::string& path);
/// The file of the module that holds the address; empty when no module does.
VORN_API std::optional<std::string> getFullPath(const void* address);

} // namespace Vorn::System
