#pragma once

#include <VornPlatform/CrashReporting/CrashInfoFile.h>

#include <sys/types.h>

namespace VornPlatform::CrashReporting {

/// Writes an ELF core file of another process that gdb reads: every thread is seized with
/// ptrace and stopped, its registers read, the memory read from /proc/<pid>/mem following
/// /proc/<pid>/maps, and the threads detached again. The notes are NT_PRPSINFO, per thread
/// NT_PRSTATUS and NT_PRFPREG (the crashing thread first, with the registers it had at the
/// fault), NT_SIGINFO, NT_AUXV and NT_FILE; each mapping is one PT_LOAD. As the kernel does by
/// default, read-only mappings of files that stay on disk keep only their first page (gdb reads
/// the rest from the files); everything else is written whole, unreadable ranges as holes.
/// Plug-ins loaded from sealed in-memory copies are written whole and named after their installed
/// files where those still carry the same build-id: the file note gives that path, and the
/// loader's name of each such plug-in points, in the dump only, at a copy of the path in one added
/// read-only region at an address the process does not use.
class CoreWriter {
public:
    /// False when the process cannot be seized (it is gone, or ptrace is not allowed): nothing
    /// was written. `crash` may be null: then every thread is recorded as it is.
    static bool write(pid_t pid, const CrashInfo* crash, int fd);
};

} // namespace VornPlatform::CrashReporting
