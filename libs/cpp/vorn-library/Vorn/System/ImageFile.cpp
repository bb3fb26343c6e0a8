/*
 * Reads a file's leading bytes to pick the ELF or PE reader and returns a named section's raw
 * bytes; getFullPath maps an address to the file of the module holding it.
 */
#include <Vorn/IO/FileStream.h>
#include <Vorn/System/ElfImage.h>
#include <Vorn/System/ImageFile.h>
#include <Vorn/System/PeImage.h>
#include <Vorn/System/ProcessModule.h>

namespace Vorn::System {

std::vector<uint8_t> getSectionBytes(const std::string& path, const std::string& sectionName)
{
    IO::FileStream stream(path, IO::FileStream::In);
    uint8_t magic[4] = {};
    uint64_t got = 0;
    // A stream read may return fewer bytes than asked, so up to four are gathered; a shorter file
    // leaves got below four for hasMagic to judge.
    while (got < sizeof magic) {
        const uint64_t n = stream.read(magic + got, sizeof magic - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (ElfImage::hasMagic(magic, got)) {
        return ElfImage(stream).sectionBytes(sectionName);
    }
    return PeImage::sectionBytes(stream, sectionName);
}

std::vector<uint8_t> getBytes(const std::string& path)
{
    return getSectionBytes(path, ".text");
}

std::optional<std::string> getFullPath(const void* address)
{
    std::string path = ProcessModule::addressInModule(address).path;
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

} // namespace Vorn::System
