/*
 * Walks the loader's object list in a stopped process's memory to pair plug-ins mapped from sealed
 * in-memory copies with their installed files. The program headers named by the auxiliary vector
 * give the load bias and the DT_DEBUG entry, which points at r_debug. From r_map the walk follows
 * each link_map through l_next. Each object's l_ld picks out the mapping it lies in. When that
 * mapping is a sealed copy and its loaded build-id equals the installed file's, an Image is
 * recorded. Every read is a bounded pread of the memory file, and a failed read drops that item.
 */
#include <Vorn/System/ElfImage.h>
#include <Vorn/System/ElfNotes.h>
#include <VornPlatform/CrashReporting/PluginImages.h>
#include <VornPlatform/Plugins/SharedObject.h>

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VornPlatform::CrashReporting {

namespace {

// Bounds on what is taken from the memory of a crashed process, which may be damaged.
constexpr size_t kMostHeaders = 256;
constexpr size_t kMostDynamic = 4096;
// Bounds the l_next walk, so a list that loops in damaged memory ends after 4,096 objects.
constexpr size_t kMostObjects = 4096;
constexpr size_t kMostNoteBytes = 64 * 1024;

bool readAt(int mem, uint64_t at, void* data, size_t size)
{
    // Only a complete read counts; a short read at the end of a mapping is a failure.
    return ::pread(mem, data, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

std::vector<Elf64_Phdr> readHeaders(int mem, uint64_t at, size_t count)
{
    // More than 256 headers gives an empty list rather than a trimmed one.
    std::vector<Elf64_Phdr> headers(count <= kMostHeaders ? count : 0);
    if (!headers.empty() && !readAt(mem, at, headers.data(), headers.size() * sizeof(Elf64_Phdr))) {
        headers.clear();
    }
    return headers;
}

uint64_t auxValue(const std::string& auxv, uint64_t type)
{
    // Each entry is two 64-bit words, type then value; a trailing partial entry is ignored, and a
    // missing type gives 0.
    for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
        uint64_t entry[2];
        std::memcpy(entry, auxv.data() + at, sizeof entry);
        if (entry[0] == type) {
            return entry[1];
        }
    }
    return 0;
}

/// The loader's list of objects (r_debug), found through the program's DT_DEBUG entry.
uint64_t loaderDebugArea(int mem, const std::string& auxv)
{
    const uint64_t programHeaders = auxValue(auxv, AT_PHDR);
    const std::vector<Elf64_Phdr> headers = readHeaders(mem, programHeaders, auxValue(auxv, AT_PHNUM));
    uint64_t bias = 0;
    bool placed = false;
    for (const Elf64_Phdr& header : headers) {
        if (header.p_type == PT_PHDR) {
            // AT_PHDR 0x555555554040 with p_vaddr 0x40 gives bias 0x555555554000.
            bias = programHeaders - header.p_vaddr;
            placed = true;
        }
    }
    for (const Elf64_Phdr& header : headers) {
        // Without PT_PHDR the bias is unknown, so no dynamic section is read and the result is 0.
        if (!placed || header.p_type != PT_DYNAMIC) {
            continue;
        }
        // At most 4,096 entries, 64 KiB at 16 bytes each.
        std::vector<Elf64_Dyn> entries(std::min<size_t>(header.p_memsz / sizeof(Elf64_Dyn), kMostDynamic));
        if (!readAt(mem, bias + header.p_vaddr, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
            return 0;
        }
        for (const Elf64_Dyn& entry : entries) {
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_DEBUG) {
                // The loader fills this pointer at run time; 0 here means the same as not found to
                // the caller.
                return entry.d_un.d_ptr;
            }
        }
    }
    return 0;
}

/// The build-id of an object as loaded, from the notes of its program headers.
std::vector<uint8_t> loadedBuildId(int mem, uint64_t loadAddress, uint64_t headerAt)
{
    Elf64_Ehdr elf{};
    if (!readAt(mem, headerAt, &elf, sizeof elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
        elf.e_phentsize != sizeof(Elf64_Phdr)) {
        return {};
    }
    for (const Elf64_Phdr& header : readHeaders(mem, headerAt + elf.e_phoff, elf.e_phnum)) {
        if (header.p_type != PT_NOTE || header.p_memsz > kMostNoteBytes) {
            continue;
        }
        std::vector<uint8_t> bytes(header.p_memsz);
        // Note addresses are p_vaddr plus the load address l_addr; headerAt is only where the ELF
        // header is mapped.
        if (readAt(mem, loadAddress + header.p_vaddr, bytes.data(), bytes.size())) {
            auto id = Vorn::System::ElfNotes::buildId(
                Vorn::System::ElfImage::parseNotes(bytes.data(), bytes.size(), header.p_align));
            if (!id.empty()) {
                return id;
            }
        }
    }
    return {};
}

/// The build-id of the regular file at the path; a link, a FIFO or a missing file gives none.
std::vector<uint8_t> fileBuildId(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat status {};
    std::vector<uint8_t> id;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // Reading through /proc/self/fd/N reads the file just checked as regular, not whatever the
        // path names later.
        id = Vorn::System::ElfNotes::buildId(Vorn::System::ElfNotes::ofFile("/proc/self/fd/" + std::to_string(fd)));
    }
    ::close(fd);
    return id;
}

/// The installed path in the name of a sealed copy's mapping; empty for any other mapping.
std::string installedPathOf(const std::string& mappedName)
{
    const std::string prefix = std::string("/memfd:") + Plugins::SharedObject::sealedCopyPrefix;
    const std::string deleted = " (deleted)";
    if (mappedName.rfind(prefix, 0) != 0) {
        return {};
    }
    std::string path = mappedName.substr(prefix.size());
    if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    // Only an absolute path is kept; "(deleted)" has already been stripped.
    return path.rfind('/', 0) == 0 ? path : std::string();
}

} // namespace

std::vector<PluginImages::Image> PluginImages::find(int mem, const std::string& auxv,
                                                    const std::vector<Region>& regions)
{
    std::vector<Image> images;
    const uint64_t debugArea = loaderDebugArea(mem, auxv);
    uint64_t object = 0;
    if (debugArea == 0 || !readAt(mem, debugArea + offsetof(r_debug, r_map), &object, sizeof object)) {
        return images;
    }
    for (size_t count = 0; object != 0 && count < kMostObjects; ++count) {
        link_map entry{};
        if (!readAt(mem, object, &entry, sizeof entry)) {
            break;
        }
        // The object's dynamic section lies in one of its own mappings, whatever its layout.
        const auto dynamicAt = reinterpret_cast<uint64_t>(entry.l_ld);
        for (const Region& region : regions) {
            if (dynamicAt < region.start || dynamicAt >= region.end) {
                continue;
            }
            const std::string installed = installedPathOf(region.path);
            // Its ELF header: the nearest mapping of the same copy at file offset 0 below it.
            const Region* first = nullptr;
            for (const Region& candidate : regions) {
                // The memory map lists regions in ascending order, so the last match is the
                // nearest one at or below.
                if (candidate.path == region.path && candidate.offset == 0 && candidate.start <= region.start) {
                    first = &candidate;
                }
            }
            if (!installed.empty() && first != nullptr) {
                const std::vector<uint8_t> id = loadedBuildId(mem, entry.l_addr, first->start);
                // An empty loaded id never matches, and a file replaced since the load carries
                // another id and is skipped.
                if (!id.empty() && id == fileBuildId(installed)) {
                    // Records where the name pointer sits in the loader's entry, not the name
                    // itself.
                    images.push_back(Image{object + offsetof(link_map, l_name), region.path, installed});
                }
            }
            // A pointer lies in one mapping only; an object that does not match still lets the
            // walk go on to l_next.
            break;
        }
        object = reinterpret_cast<uint64_t>(entry.l_next);
    }
    return images;
}

} // namespace VornPlatform::CrashReporting
