#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/IO/IStream.h>

namespace Vorn::System {

/// The section table of a 64-bit little-endian ELF file (the programs and shared objects of
/// this platform), read from a stream that must outlive the object. Every offset and size
/// taken from the file is checked against the stream's length; a file that breaks that rule
/// throws InvalidOperationException "Can not retrieve section bytes. ELF corrupted.".
class VORN_API ElfImage {
public:
    struct Section {
        std::string name;
        uint32_t type = 0;
        uint64_t offset = 0;
        uint64_t size = 0; ///< bytes in the file; 0 for a section without file data (SHT_NOBITS)
    };
    struct Note {
        std::string owner;
        uint32_t type = 0;
        std::vector<uint8_t> desc;
    };

    /// Whether the first bytes are the ELF magic.
    static bool hasMagic(const uint8_t* bytes, size_t size);

    /// Reads the headers. Throws InvalidOperationException "Not an ELF file." for anything but
    /// a 64-bit little-endian ELF file.
    explicit ElfImage(IO::IStream& stream);

    const std::vector<Section>& sections() const { return m_sections; }
    std::optional<Section> section(const std::string& name) const;
    /// The file bytes of the first section named `name`; empty when there is none.
    std::vector<uint8_t> sectionBytes(const std::string& name);
    /// Every note of every note section, in file order.
    std::vector<Note> notes();

    /// The notes of a note area (a note section or a PT_NOTE segment); entries that do not
    /// fit the area end the walk.
    static std::vector<Note> parseNotes(const uint8_t* data, size_t size, size_t alignment);

private:
    IO::IStream& m_stream;
    std::vector<Section> m_sections;
};

} // namespace Vorn::System
