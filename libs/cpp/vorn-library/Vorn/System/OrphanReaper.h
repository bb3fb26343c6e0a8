#pragma once

#include <chrono>
#include <sys/types.h>
#include <Vorn/Export.h>

namespace Vorn::System {

/// Reaps the orphans a child subreaper (Job) adopts, and only them, on a thread of its own,
/// "vorn-orphans". A child this process waits for itself must keep its exit status for its owner,
/// so a zombie child is reaped only when it is none of these:
/// - a child started through a Starting bracket (the Spawner's children, detached programs),
///   told apart from a later process of the same number by its start time;
/// - a child in this process's own process group: a fork of this process or of a library in it
///   that did not make a group of its own (the crash reporter's dump writer among them).
/// An adopted orphan is a descendant of a child that led a group of its own, so it is in that
/// group, or it made one of its own. Thread-safe.
class VORN_API OrphanReaper {
public:
    /// Brackets the start of an own child: no zombie is reaped from its construction until its
    /// destruction, and the child passed to add() is own from then on.
    class VORN_API Starting {
    public:
        Starting();
        ~Starting();
        Starting(const Starting&) = delete;
        Starting& operator=(const Starting&) = delete;
        void add(pid_t pid);
    };

    /// Whether `pid` is a child started through a Starting bracket (and not a later process of
    /// that number), rather than an orphan this process adopted or a fork of its own.
    static bool isStarted(pid_t pid);

    /// Starts reaping adopted orphans, once; later calls do nothing.
    static void start();

    /// Kills (SIGKILL) the adopted orphans still running, the same children the reaper would reap
    /// once they ended, and then those their end hands over, round after round, for at most
    /// `limit`; returns how many it killed. For the end of a stop: what the children left behind,
    /// in sessions of their own too, ends with this process. One that runs as another user is beyond
    /// a process that is not root.
    static int endAdopted(std::chrono::milliseconds limit);
};

} // namespace Vorn::System
