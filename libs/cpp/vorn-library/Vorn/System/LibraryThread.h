#pragma once

#include <Vorn/Export.h>

#include <functional>
#include <string>
#include <thread>

namespace Vorn::System {

/// How every thread the library starts begins: it takes its name (when one is given) and its own
/// alternate signal stack before it runs anything else, so that a crash on it, a stack overflow
/// included, still reaches the crash callbacks of UnhandledException.
class VORN_API LibraryThread {
public:
    /// A new thread that prepares itself, then runs `body`.
    static std::thread start(std::string name, std::function<void()> body);
    /// What start() does first, for the calling thread: sets the name (at most 15 bytes are
    /// kept; empty leaves the name) and installs the alternate signal stack.
    static void prepare(const std::string& name);
};

} // namespace Vorn::System
