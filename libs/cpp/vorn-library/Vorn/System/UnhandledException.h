#pragma once

#include <csignal>
#include <functional>
#include <sys/types.h>
#include <ucontext.h>
#include <Vorn/Export.h>

namespace Vorn::System {

/// What a crash callback learns: the signal, its details and the crashing thread's registers.
/// For std::terminate (an exception nobody caught) the signal is SIGABRT and `info` and
/// `context` are null.
struct CrashContext {
    int signo = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
    pid_t tid = 0;
};

/// Callbacks that run when a thread crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or an
/// exception reaches std::terminate. The first addCallback installs the handlers, keeping the
/// actions that were in place as the chained handlers, gives the calling thread an alternate
/// signal stack (so a stack overflow is still reported) and applies the LocalDumps settings.
///
/// At a crash the callbacks run in registration order on the crashing thread, then the chained
/// handler, then the signal is raised again with its default action, so the process always dies
/// by that signal and never loops. Only the first crash runs the callbacks; a second fault on
/// the same thread goes straight to the default action, and a crash on another thread waits
/// for the first to finish.
///
/// Callbacks run inside a signal handler: they may only use async-signal-safe calls (write to
/// descriptors opened in advance, fill memory prepared in advance, signal an eventfd watched by
/// a thread started in advance); no malloc, no locks, no iostreams.
class VORN_API UnhandledException {
public:
    using Callback = std::function<void(const CrashContext&)>;

    /// Appends the callback; the first call installs the handlers. Register during start-up.
    /// Returns false: a handler that other code installs later replaces ours and cannot be
    /// redirected behind it.
    static bool addCallback(Callback callback);
    /// Gives the calling thread its own alternate signal stack (64 KiB) for as long as it runs.
    /// The threads the library starts call it; other threads may.
    static void installAlternateStack();
};

} // namespace Vorn::System
