#pragma once

// Waiting for a child process, internal.

#include <cerrno>
#include <sys/types.h>
#include <sys/wait.h>

namespace Vorn::detail {

/// waitpid, asked again where a signal interrupted it: a signal handler of the program must not
/// make a child look gone or still running. Returns what waitpid returned (errno set on -1).
/// Async-signal-safe.
inline pid_t waitPid(pid_t pid, int& status, int options)
{
    pid_t result;
    do {
        result = ::waitpid(pid, &status, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace Vorn::detail
