#pragma once

#include <Vorn/Export.h>

namespace Vorn::System {

/// Entry points resolved by name, and process opening.
class VORN_API Nt {
public:
    /// The address of the named symbol of a loaded module (a dlopen handle). A missing symbol
    /// throws GenericException "<name> function not found".
    static void* getCheckedProcAddress(void* module, const char* name);
    /// A process descriptor (pidfd, close-on-exec) of the process whose id the argument holds,
    /// or of the calling process for a null argument. The caller closes it. A process that
    /// does not exist throws Win32Exception 87; no right to it, 5.
    static int openProces(void* processId);
};

} // namespace Vorn::System
