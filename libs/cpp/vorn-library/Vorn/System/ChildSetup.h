#pragma once

#include <sys/types.h>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// What every child process does between fork and exec, in one initializer for our own fork
/// path and for Boost.Process (`extend::on_exec_setup = [&](auto&) { setup.apply(); }`).
/// apply() makes only async-signal-safe calls and allocates nothing:
/// 1. its own process group (or session); 2. SIGKILL when the forking thread or process ends (the process
/// exits at once when its parent is already gone); 3. an empty signal mask and default
/// actions for SIGPIPE, SIGINT, SIGTERM, SIGQUIT and SIGHUP; 4. the standard descriptors;
/// 5. every other descriptor close-on-exec, except those in keepFds.
struct VORN_API ChildSetup {
    pid_t expectedParent = 0; ///< the process that forks; 0 skips the parent check
    bool newProcessGroup = true;
    /// A session of its own instead (it leads a group too): nothing it starts can join a process
    /// group of the parent's session, the parent's own among them.
    bool newSession = false;
    bool dieWithParent = true;
    int stdinFd = -1; ///< -1 leaves the descriptor as it is
    int stdoutFd = -1;
    int stderrFd = -1;
    std::vector<int> keepFds;

    /// Runs in the child. A failure ends the child with exit code 127.
    void apply() const noexcept;
};

} // namespace Vorn::System
