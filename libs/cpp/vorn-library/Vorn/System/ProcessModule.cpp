/*
 * Answers questions about modules loaded in this process through the dynamic loader. The C library
 * is looked up with RTLD_NOLOAD, so it is only found, never loaded, and dlinfo turns a module
 * handle into its link map. Build identity and version come from ELF notes via ElfNotes, read
 * either from memory or from a file. reRouteImportTableFunction walks a module's dynamic section
 * to its symbol, string and relocation tables, finds the slot bound to a name and swaps the
 * pointer in it, making a RELRO page writable for the swap.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Reflection/Module.h>
#include <Vorn/System/ElfNotes.h>
#include <Vorn/System/ProcessModule.h>
#include <Vorn/Variant.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Vorn::System::ProcessModule {

namespace {

constexpr const char* kLibC = "libc.so.6";

// Looks the C library up again on every call and throws the caller's text when it is not already
// loaded.
void* loadLibC(const char* errorText)
{
    void* handle = ::dlopen(kLibC, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        throw GenericException(errorText);
    }
    return handle;
}

link_map* linkMap(void* module)
{
    link_map* map = nullptr;
    if (module == nullptr || ::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) {
        return nullptr;
    }
    return map;
}

// Splits a build-id into the PdbId fields: with 20 bytes or more, bytes 0 to 15 become guid and
// bytes 16 to 19 are read little-endian, so 01 02 03 04 gives 0x04030201, and bytes past 20 are
// dropped. A shorter id fills guid from the front and leaves the rest and the stamp zero.
PdbId fromBuildId(const std::vector<uint8_t>& id)
{
    PdbId result;
    if (id.size() >= 20) {
        std::memcpy(result.guid.data(), id.data(), 16);
        result.timeDateStamp = id[16] | (id[17] << 8) | (id[18] << 16) | (static_cast<uint32_t>(id[19]) << 24);
    } else if (!id.empty()) {
        std::memcpy(result.guid.data(), id.data(), std::min<size_t>(id.size(), 16));
    }
    return result;
}

/// A dynamic-section address: already relocated by the loader on this platform, but taken as
/// relative to the load base when it is smaller than the base.
uintptr_t dynamicAddress(const link_map* map, uintptr_t value)
{
    return value < map->l_addr ? map->l_addr + value : value;
}

// Whether the address lies in a PT_GNU_RELRO segment of this module, the part the loader makes
// read-only after relocation. dl_iterate_phdr finds the module by its load base, and the callback
// returns 1 there to stop the walk whether or not the address matched.
bool inRelro(const link_map* map, uintptr_t address)
{
    struct Search {
        const link_map* map;
        uintptr_t address;
        bool found;
    } search{map, address, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            if (info->dlpi_addr != s.map->l_addr) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& h = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + h.p_vaddr;
                if (h.p_type == PT_GNU_RELRO && s.address >= start && s.address < start + h.p_memsz) {
                    s.found = true;
                }
            }
            return 1;
        },
        &search);
    return search.found;
}

} // namespace

void* ntdll()
{
    static void* const handle = ::dlopen(kLibC, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        throw GenericException("Cannot load ntdll.dll");
    }
    return handle;
}

void* kernel32()
{
    return loadLibC("Cannot load Kernel32.dll");
}

// Falls back to kernel32(), which looks the library up again and throws, when its own once-only
// lookup found nothing.
void* kernelBase()
{
    static void* const handle = ::dlopen(kLibC, RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? handle : kernel32();
}

std::string path(void* module)
{
    const link_map* map = linkMap(module);
    if (map == nullptr) {
        return {};
    }
    // An empty name marks the main program in the link map, so its path comes from the executable
    // path instead.
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        try {
            return FileSystem::Path::stdExePath().string();
        } catch (const std::exception&) {
            return {};
        }
    }
    return map->l_name;
}

int64_t version(const std::string& file)
{
    const auto json = ElfNotes::versionJson(ElfNotes::ofFile(file));
    if (!json) {
        return 0;
    }
    try {
        const Variant document = Json::parse(*json);
        if (!document.isMap() || !document.contains("FileVersion") || !document["FileVersion"].isString()) {
            return 0;
        }
        unsigned parts[4] = {0, 0, 0, 0};
        if (std::sscanf(document["FileVersion"].string().data(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2],
                        &parts[3]) < 1) {
            return 0;
        }
        uint64_t value = 0;
        for (const unsigned part : parts) {
            value = (value << 16) | (part & 0xFFFF);
        }
        return static_cast<int64_t>(value);
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<uint8_t> buildId(void* module)
{
    return ElfNotes::buildId(ElfNotes::ofModule(module));
}

PdbId pdbId(void* module)
{
    return fromBuildId(buildId(module));
}

PdbId pdbId(const std::string& file)
{
    return fromBuildId(ElfNotes::buildId(ElfNotes::ofFile(file)));
}

Address addressInModule(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return {};
    }
    Address result;
    try {
        result.path = Reflection::Module::pathByAddress(address).string();
    } catch (const std::exception&) {
        return {};
    }
    result.module = map;
    result.offset =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    return result;
}

void* reRouteImportTableFunction(void* module, const char* /*dllName*/, const char* functionName, void* replacement)
{
    const link_map* map = linkMap(module);
    if (map == nullptr || map->l_ld == nullptr || functionName == nullptr) {
        return nullptr;
    }
    uintptr_t symbols = 0, strings = 0, plt = 0, rela = 0;
    size_t pltSize = 0, relaSize = 0;
    // Table addresses go through dynamicAddress; the two sizes are byte counts of the PLT
    // relocations and of the other relocation table.
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symbols = dynamicAddress(map, d->d_un.d_ptr);
            break;
        case DT_STRTAB:
            strings = dynamicAddress(map, d->d_un.d_ptr);
            break;
        case DT_JMPREL:
            plt = dynamicAddress(map, d->d_un.d_ptr);
            break;
        case DT_PLTRELSZ:
            pltSize = d->d_un.d_val;
            break;
        case DT_RELA:
            rela = dynamicAddress(map, d->d_un.d_ptr);
            break;
        case DT_RELASZ:
            relaSize = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    if (symbols == 0 || strings == 0) {
        return nullptr;
    }
    void** slot = nullptr;
    // The PLT relocations are searched before the others. The first JUMP_SLOT or GLOB_DAT entry
    // whose symbol has the name gives the slot, and entries of symbol 0 name no symbol. The
    // relocation types and macros are those of x86-64.
    for (const auto& [table, size] : {std::pair{plt, pltSize}, std::pair{rela, relaSize}}) {
        const auto* entries = reinterpret_cast<const ElfW(Rela)*>(table);
        for (size_t i = 0; table != 0 && slot == nullptr && i < size / sizeof(ElfW(Rela)); ++i) {
            const auto type = ELF64_R_TYPE(entries[i].r_info);
            const auto index = ELF64_R_SYM(entries[i].r_info);
            if ((type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) || index == 0) {
                continue;
            }
            const auto& symbol = reinterpret_cast<const ElfW(Sym)*>(symbols)[index];
            if (std::strcmp(reinterpret_cast<const char*>(strings + symbol.st_name), functionName) == 0) {
                slot = reinterpret_cast<void**>(map->l_addr + entries[i].r_offset);
            }
        }
    }
    if (slot == nullptr) {
        return nullptr;
    }
    // mprotect works on whole pages, so the slot's address is rounded down to its page. Only a
    // slot in RELRO is made writable, and it is put back to read-only afterwards.
    const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(pageSize - 1));
    const bool readOnly = inRelro(map, reinterpret_cast<uintptr_t>(slot));
    if (readOnly && ::mprotect(page, pageSize, PROT_READ | PROT_WRITE) != 0) {
        return nullptr;
    }
    // The exchange is atomic, so a thread calling through the slot reads either the old pointer or
    // the new one.
    void* previous = __atomic_exchange_n(slot, replacement, __ATOMIC_SEQ_CST);
    if (readOnly) {
        ::mprotect(page, pageSize, PROT_READ);
    }
    return previous;
}

} // namespace Vorn::System::ProcessModule
