/*
 * Resolves symbols from loaded modules, throwing when one is missing, and opens a process
 * descriptor through the pidfd_open system call.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/Nt.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vorn::System {

void* Nt::getCheckedProcAddress(void* module, const char* name)
{
    ::dlerror();
    void* address = ::dlsym(module, name);
    // A null result counts as missing.
    if (address == nullptr) {
        throw GenericException(Vorn::format("%s function not found", name));
    }
    return address;
}

int Nt::openProces(void* processId)
{
    // The pointer carries the pid as its value, so (void*)1234 opens process 1234.
    const pid_t pid = processId != nullptr ? static_cast<pid_t>(reinterpret_cast<intptr_t>(processId)) : ::getpid();
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        throw Win32Exception::lastError(Vorn::format("Can not open process | pid=%d", static_cast<int>(pid)));
    }
    return static_cast<int>(fd);
}

} // namespace Vorn::System
