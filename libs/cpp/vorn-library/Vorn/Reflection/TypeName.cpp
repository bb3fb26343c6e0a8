/*
 * Turns a type_info into a readable name by demangling it once per type into a process-wide cache
 * guarded by a mutex. It also strips a leading "class " or "struct " from names given from
 * outside, so both kinds compare equal.
 */
#include <Vorn/Reflection/TypeName.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace Vorn::Reflection {

namespace {

// The buffer from __cxa_demangle is released by free through the unique_ptr. On a nonzero status
// or a null result the mangled text itself is returned, so a name always comes back.
std::string demangle(const char* mangled)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

} // namespace

const std::string& typeName(const std::type_info& type)
{
    static std::mutex cacheMutex;
    // Node-based: references to stored names survive later insertions.
    static std::unordered_map<std::type_index, std::string> cache;

    // One lock covers both the lookup and the insert, so a type asked for by two threads at once
    // is stored only once.
    const std::lock_guard<std::mutex> lock(cacheMutex);
    auto found = cache.find(type);
    if (found == cache.end()) {
        found = cache.emplace(type, demangle(type.name())).first;
    }
    return found->second;
}

std::string _formatCompilerClass(const char* name)
{
    // The prefixes include their trailing space, so "classic" stays as it is while "struct Foo"
    // becomes "Foo".
    for (const char* prefix : {"class ", "struct "}) {
        const size_t length = std::strlen(prefix);
        if (std::strncmp(name, prefix, length) == 0) {
            return std::string(name + length);
        }
    }
    return std::string(name);
}

} // namespace Vorn::Reflection
