#pragma once

#include <filesystem>
#include <Vorn/Export.h>

namespace Vorn::Reflection {

/// Questions about the loaded modules (the program and its shared objects).
class VORN_API Module {
public:
    /// The file of the loaded module whose image contains the address; a module passes the
    /// address of one of its own functions to find its own file. Throws Win32Exception when
    /// no loaded module contains the address.
    static std::filesystem::path pathByAddress(const void* address);
};

} // namespace Vorn::Reflection
