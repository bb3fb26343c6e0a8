#pragma once

#include <Vorn/Export.h>
#include <Vorn/Platform/Caller.h>

#include <functional>
#include <string>
#include <thread>

namespace Vorn::System {

/// How every thread the library and the host start begins, and so must a plug-in's that calls the
/// host as its own: it says whom it serves (Vorn::Platform::Caller), takes its name (when one is
/// given) and its own alternate signal stack before it runs anything else. A crash on it, a stack
/// overflow included, then still reaches the crash callbacks of UnhandledException, and what it
/// calls through the bus counts as the caller it was started for wherever no CallerScope of its
/// work says otherwise.
///
/// There is no way to start one without a caller: a thread whose work has no caller of its own (a
/// pool's, a reaper's, a signal watcher's) serves Caller::unknown(), nobody in particular, and is
/// bounded as one outside client; Caller::inProcess() is for the host's own work (its boot, its
/// stop, its log writers) and a plug-in's own threads (a timer, a publisher). A thread nothing told
/// (a plain std::thread, which production code never starts: Build.ThreadsSayWhomTheyServe) calls
/// as nobody in particular too, never as the host.
class VORN_API LibraryThread {
public:
    /// A new thread that prepares itself as prepare() does, then runs `body`.
    static std::thread start(Vorn::Platform::Caller serves, std::string name, std::function<void()> body);
    /// What start() does first, for a thread started another way (the main thread, one with a stack
    /// of its own size): makes `serves` its caller (Caller::startThreadAs), sets the name (at most
    /// 15 bytes are kept; empty leaves the name) and installs the alternate signal stack.
    static void prepare(Vorn::Platform::Caller serves, const std::string& name);
};

} // namespace Vorn::System
