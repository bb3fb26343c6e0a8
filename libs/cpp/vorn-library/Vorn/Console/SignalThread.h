#pragma once

#include <functional>
#include <Vorn/Export.h>

namespace Vorn::Console {

/// Console control events on Linux: SIGINT is Ctrl+C (0), SIGQUIT Ctrl+Break (1), SIGHUP close (2)
/// and SIGTERM shut-down (6). start() blocks these signals (every later thread inherits the mask),
/// ignores SIGPIPE and starts the thread "vorn-signals", which waits for them and calls the
/// handlers on its own thread, never in signal context. While no handler takes an event, the
/// signal gets its default action, so Ctrl+C still ends a program that has not asked for it.
class VORN_API SignalThread {
public:
    /// Returns true when it handled the event.
    using Handler = std::function<bool(int controlType)>;

    static constexpr int CtrlC = 0;
    static constexpr int CtrlBreak = 1;
    static constexpr int Close = 2;
    static constexpr int Shutdown = 6;

    /// Starts the thread once; call it before the program starts other threads.
    static void start();
    /// Adds a handler; the latest added is asked first. Returns its id for removeHandler.
    static int addHandler(Handler handler);
    /// Removes a handler; returns only after a dispatch under way has ended (unless called from one).
    static void removeHandler(int id);
};

} // namespace Vorn::Console
