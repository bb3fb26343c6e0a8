#include <Vorn/Reflection/Module.h>
#include <Vorn/Win32Exception.h>

#include <dlfcn.h>
#include <link.h>
#include <string>
#include <unistd.h>

namespace Vorn::Reflection {

namespace {

// ERROR_MOD_NOT_FOUND, what the lookup by address reports for an address outside every module.
constexpr uint32_t kModuleNotFound = 126;

std::filesystem::path executablePath()
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            throw Win32Exception::lastError();
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::filesystem::path Module::pathByAddress(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        throw Win32Exception(kModuleNotFound, "");
    }
    // The main program's link-map entry has no name.
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        return executablePath();
    }
    return std::filesystem::path(map->l_name);
}

} // namespace Vorn::Reflection
