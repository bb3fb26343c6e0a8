#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <Vorn/Export.h>

/// Questions about loaded modules (the program and its shared objects). A module handle is a
/// dlopen handle or a link-map pointer (the two are the same object here).
namespace Vorn::System::ProcessModule {

/// The identity of a module's build: the GNU build-id, bytes 0 to 15 as `guid`, bytes 16 to 19
/// (little-endian) as `timeDateStamp`; `age` is always 0. All zero without a build-id.
struct PdbId {
    std::array<uint8_t, 16> guid{};
    uint32_t timeDateStamp = 0;
    uint32_t age = 0;

    bool operator==(const PdbId&) const = default;
};

/// A code or data address named by module.
struct Address {
    std::string path;       ///< the module's file; empty when no module holds the address
    void* module = nullptr; ///< the module's link map
    uint32_t offset = 0;    ///< the address minus the module's load base
};

/// The C library, which holds the system entry points the other platforms keep in their
/// system modules. The first and last are loaded once per process; kernel32 on every call.
/// Throw GenericException "Cannot load ntdll.dll" / "Cannot load Kernel32.dll" when the C
/// library cannot be found.
VORN_API void* ntdll();
VORN_API void* kernel32();
VORN_API void* kernelBase();

/// The module's file path (the program's own for the main program); empty on failure.
VORN_API std::string path(void* module);
/// The FileVersion of the module file's version note as a 64-bit number: the four parts
/// a.b.c.d as (a << 48) | (b << 32) | (c << 16) | d. 0 without a version note.
VORN_API int64_t version(const std::string& file);
/// The build identity of a loaded module, from its notes in memory.
VORN_API PdbId pdbId(void* module);
/// The build identity of a module file, read from the file without loading it.
VORN_API PdbId pdbId(const std::string& file);
/// The whole GNU build-id of a loaded module; empty without one.
VORN_API std::vector<uint8_t> buildId(void* module);
/// The module that holds the address; an empty result when none does.
VORN_API Address addressInModule(const void* address);
/// Points the module's relocation slot (GOT entry) of `functionName` at `replacement` and
/// returns what the slot held before: the function the module called until then. ELF binding
/// is flat, so `dllName` is not used. Null when the module has no slot for that name or the
/// slot cannot be made writable. The slot is exchanged atomically.
VORN_API void* reRouteImportTableFunction(void* module, const char* dllName, const char* functionName,
                                          void* replacement);

} // namespace Vorn::System::ProcessModule
