/*
 * Gathers ELF notes from one of two sources and picks known ones out of them. ofModule finds the
 * module's link map, then walks the loaded objects with dl_iterate_phdr until one matches its load
 * address and name. It parses that object's PT_NOTE segments in place. ofFile parses the file's
 * note sections through ElfImage. versionJson and buildId search either list for the first note
 * with their owner and type.
 */
#include <Vorn/IO/FileStream.h>
#include <Vorn/System/ElfNotes.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

namespace Vorn::System {

std::vector<ElfImage::Note> ElfNotes::ofModule(void* module)
{
    link_map* map = nullptr;
    if (module == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return {};
    }
    struct Search {
        const link_map* map;
        std::vector<ElfImage::Note> notes;
    } search{map, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char* wanted = s.map->l_name != nullptr ? s.map->l_name : "";
            // Both the load address and the name must agree; a null name on either side compares
            // as an empty string.
            if (info->dlpi_addr != s.map->l_addr || std::strcmp(name, wanted) != 0) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type == PT_NOTE) {
                    // A segment lies at the load address plus p_vaddr, and p_memsz bounds the walk
                    // over it.
                    const auto* bytes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
                    auto notes = ElfImage::parseNotes(bytes, header.p_memsz, header.p_align);
                    std::move(notes.begin(), notes.end(), std::back_inserter(s.notes));
                }
            }
            // Returning 1 stops the iteration once the module is found; the 0 above moves on to
            // the next object.
            return 1;
        },
        &search);
    return search.notes;
}

std::vector<ElfImage::Note> ElfNotes::ofFile(const std::string& path)
{
    try {
        IO::FileStream stream(path, IO::FileStream::In);
        return ElfImage(stream).notes();
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> ElfNotes::versionJson(const std::vector<ElfImage::Note>& notes)
{
    for (const auto& note : notes) {
        if (note.type == versionType && note.owner == versionOwner) {
            const char* text = reinterpret_cast<const char*>(note.desc.data());
            return std::string(text, ::strnlen(text, note.desc.size()));
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> ElfNotes::buildId(const std::vector<ElfImage::Note>& notes)
{
    for (const auto& note : notes) {
        if (note.type == NT_GNU_BUILD_ID && note.owner == "GNU") {
            return note.desc;
        }
    }
    return {};
}

} // namespace Vorn::System
