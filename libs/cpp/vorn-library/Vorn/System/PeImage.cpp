/*
 * Finds one section of a PE file by name and copies its raw bytes out of a stream. It checks the
 * DOS and PE signatures, then reads the section count and optional-header size from the COFF file
 * header. It then walks the section table that follows the optional header, reading everything
 * through an ImageReader that carries the corruption message.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/ImageReader.h>
#include <Vorn/System/PeImage.h>

#include <cstring>

namespace Vorn::System {

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;    // "MZ"
constexpr uint32_t kPeMagic = 0x00004550; // "PE\0\0"
constexpr uint64_t kPeOffsetField = 0x3C;
constexpr uint64_t kFileHeaderSize = 24; // signature and COFF file header
constexpr uint64_t kPeSectionHeaderSize = 40;

} // namespace

std::vector<uint8_t> PeImage::sectionBytes(IO::IStream& stream, const std::string& name)
{
    ImageReader reader(stream, "Can not retrieve section bytes. PE corrupted.");
    if (!reader.fits(0, 2) || reader.u16(0) != kDosMagic) {
        throw InvalidOperationException("Not a PE file. DOS magic check failed.");
    }
    const uint64_t peOffset = reader.u32(kPeOffsetField);
    if (reader.u32(peOffset) != kPeMagic) {
        throw InvalidOperationException("Not a PE file. PE magic check failed.");
    }
    // Both offsets count from the 4-byte signature: the section count sits at +6 and the optional
    // header size at +20, the last field of the 20-byte COFF header.
    const uint16_t sectionCount = reader.u16(peOffset + 6);
    const uint16_t optionalHeaderSize = reader.u16(peOffset + 20);
    const uint64_t table = peOffset + kFileHeaderSize + optionalHeaderSize;
    // This check comes after the signatures, so a name longer than 8 still throws for a file that
    // is not PE.
    if (name.size() > 8) {
        return {};
    }
    for (uint64_t i = 0; i < sectionCount; ++i) {
        uint8_t header[kPeSectionHeaderSize];
        reader.read(table + i * kPeSectionHeaderSize, header, sizeof header);
        // A section name fills 8 bytes and has no terminator when it uses all 8, so strnlen caps
        // it: ".text" padded with zeros gives 5, and an 8-character name gives 8.
        const size_t nameLength = ::strnlen(reinterpret_cast<const char*>(header), 8);
        if (nameLength != name.size() || std::memcmp(header, name.data(), nameLength) != 0) {
            continue;
        }
        const uint32_t rawSize = le32(header + 16);
        const uint32_t rawOffset = le32(header + 20);
        if (rawSize == 0) {
            return {};
        }
        return reader.bytes(rawOffset, rawSize);
    }
    return {};
}

} // namespace Vorn::System
