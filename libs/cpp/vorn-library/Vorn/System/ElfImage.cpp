/*
 * Parses the section table of a 64-bit little-endian ELF file from a stream. The constructor
 * checks the identity bytes and reads the table position, entry size, count and name-table index,
 * taking the extended values from entry 0 when needed. It then stores each entry's name, type,
 * offset and size. sectionBytes and notes re-read bytes through a fresh ImageReader on the same
 * stream, so the stream must stay usable. parseNotes splits a note area into owner, type and
 * descriptor.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/ElfImage.h>
#include <Vorn/System/ImageReader.h>

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <iterator>

namespace Vorn::System {

namespace {

constexpr const char* kCorrupted = "Can not retrieve section bytes. ELF corrupted.";
constexpr uint64_t kElfSectionHeaderSize = sizeof(Elf64_Shdr);

} // namespace

bool ElfImage::hasMagic(const uint8_t* bytes, size_t size)
{
    return size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
}

ElfImage::ElfImage(IO::IStream& stream) : m_stream(stream)
{
    ImageReader reader(stream, kCorrupted);
    uint8_t ident[EI_NIDENT];
    // The whole file header must fit before any field is read, so the ident bytes and header
    // fields below lie inside the stream.
    if (!reader.fits(0, sizeof(Elf64_Ehdr))) {
        throw InvalidOperationException("Not an ELF file.");
    }
    reader.read(0, ident, sizeof ident);
    if (!hasMagic(ident, sizeof ident) || ident[EI_CLASS] != ELFCLASS64 || ident[EI_DATA] != ELFDATA2LSB) {
        throw InvalidOperationException("Not an ELF file.");
    }
    const uint64_t tableOffset = reader.u64(offsetof(Elf64_Ehdr, e_shoff));
    const uint16_t entrySize = reader.u16(offsetof(Elf64_Ehdr, e_shentsize));
    uint64_t count = reader.u16(offsetof(Elf64_Ehdr, e_shnum));
    uint32_t namesIndex = reader.u16(offsetof(Elf64_Ehdr, e_shstrndx));
    // With no table, m_sections stays empty and notes() returns nothing.
    if (tableOffset == 0) {
        return; // no section table
    }
    // Each entry is read as sizeof(Elf64_Shdr) bytes from its start, so a smaller entry size would
    // make entries overlap.
    if (entrySize < kElfSectionHeaderSize || tableOffset > reader.length()) {
        reader.corrupted();
    }
    const auto header = [&](uint64_t index, Elf64_Shdr& out) {
        if (index > reader.length() / entrySize) {
            reader.corrupted();
        }
        uint8_t raw[kElfSectionHeaderSize];
        reader.read(tableOffset + index * entrySize, raw, sizeof raw);
        out.sh_name = le32(raw + offsetof(Elf64_Shdr, sh_name));
        out.sh_type = le32(raw + offsetof(Elf64_Shdr, sh_type));
        out.sh_offset = le64(raw + offsetof(Elf64_Shdr, sh_offset));
        out.sh_size = le64(raw + offsetof(Elf64_Shdr, sh_size));
        out.sh_link = le32(raw + offsetof(Elf64_Shdr, sh_link));
    };
    // Large files keep the real count and name-table index in the first header.
    Elf64_Shdr first{};
    header(0, first);
    if (count == 0) {
        count = first.sh_size;
    }
    if (namesIndex == SHN_XINDEX) {
        namesIndex = first.sh_link;
    }
    // Dividing the length, instead of multiplying count by entrySize, keeps the check free of
    // overflow; namesIndex must name an existing entry.
    if (count > reader.length() / entrySize || namesIndex >= count) {
        reader.corrupted();
    }
    Elf64_Shdr namesHeader{};
    header(namesIndex, namesHeader);
    const std::vector<uint8_t> names = reader.bytes(namesHeader.sh_offset, namesHeader.sh_size);
    m_sections.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        Elf64_Shdr h{};
        header(i, h);
        Section section;
        // A name offset outside the table leaves the name empty. strnlen stops at the table's end
        // if the last name lacks its NUL.
        if (h.sh_name < names.size()) {
            const char* start = reinterpret_cast<const char*>(names.data()) + h.sh_name;
            section.name.assign(start, ::strnlen(start, names.size() - h.sh_name));
        }
        section.type = h.sh_type;
        section.offset = h.sh_offset;
        // SHT_NOBITS sections take no file bytes, so their size counts as 0 and the bounds check
        // passes for them.
        section.size = h.sh_type == SHT_NOBITS ? 0 : h.sh_size;
        if (!reader.fits(section.offset, section.size)) {
            reader.corrupted();
        }
        m_sections.push_back(std::move(section));
    }
}

std::optional<ElfImage::Section> ElfImage::section(const std::string& name) const
{
    for (const Section& s : m_sections) {
        if (s.name == name) {
            return s;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> ElfImage::sectionBytes(const std::string& name)
{
    const auto found = section(name);
    if (!found || found->size == 0) {
        return {};
    }
    ImageReader reader(m_stream, kCorrupted);
    return reader.bytes(found->offset, found->size);
}

std::vector<ElfImage::Note> ElfImage::notes()
{
    std::vector<Note> result;
    ImageReader reader(m_stream, kCorrupted);
    for (const Section& s : m_sections) {
        if (s.type != SHT_NOTE || s.size == 0) {
            continue;
        }
        const std::vector<uint8_t> bytes = reader.bytes(s.offset, s.size);
        auto notes = parseNotes(bytes.data(), bytes.size(), 4);
        std::move(notes.begin(), notes.end(), std::back_inserter(result));
    }
    return result;
}

// Each entry is a 12-byte header (name size, descriptor size, type), then the owner and then the
// descriptor, each padded to the alignment. Example: an owner "GNU" with its NUL (size 4) and a
// 20-byte descriptor at offset 0. The owner starts at 12, the descriptor at 16 and the next entry
// at 36. An alignment below 4, such as a p_align of 0 or 1, is raised to 4.
std::vector<ElfImage::Note> ElfImage::parseNotes(const uint8_t* data, size_t size, size_t alignment)
{
    const size_t a = alignment > 4 ? alignment : 4;
    const auto align = [a](uint64_t n) { return (n + a - 1) / a * a; };
    std::vector<Note> result;
    uint64_t offset = 0;
    while (offset + 12 <= size) {
        const uint32_t nameSize = le32(data + offset);
        const uint32_t descSize = le32(data + offset + 4);
        const uint32_t type = le32(data + offset + 8);
        const uint64_t nameAt = offset + 12;
        const uint64_t descAt = nameAt + align(nameSize);
        // Subtracting from size, instead of adding to descAt, keeps the check from wrapping. A
        // truncated entry ends the walk with the notes found so far.
        if (descAt > size || descSize > size - descAt) {
            break;
        }
        Note note;
        const char* owner = reinterpret_cast<const char*>(data + nameAt);
        note.owner.assign(owner, ::strnlen(owner, nameSize));
        note.type = type;
        note.desc.assign(data + descAt, data + descAt + descSize);
        result.push_back(std::move(note));
        offset = descAt + align(descSize);
    }
    return result;
}

} // namespace Vorn::System
