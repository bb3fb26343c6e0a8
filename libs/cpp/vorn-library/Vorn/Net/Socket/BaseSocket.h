#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <Vorn/Export.h>

namespace Vorn::Net::Socket {

/// A socket whose asynchronous operations become blocking calls bounded by a time-out. Each
/// socket runs its own I/O context, only inside a blocking call and on the calling thread; plain
/// transfers skip it and wait on the socket itself. Blocking calls are made by one thread at a
/// time; cancel() and close() may come from any thread.
class VORN_API BaseSocket {
public:
    virtual ~BaseSocket();
    BaseSocket(const BaseSocket&) = delete;
    BaseSocket& operator=(const BaseSocket&) = delete;

    /// Interrupts a running blocking call (BlockingOperationCanceledException) and refuses every
    /// later one. Does nothing on a socket that is not open.
    void cancel();
    /// Closes the socket; a running blocking call fails as cancelled.
    void close();

    virtual bool opened() = 0;

protected:
    BaseSocket();

    virtual void cancelImpl() = 0;
    virtual void closeImpl() = 0;

    /// Starts one asynchronous operation through `op` and runs the I/O context until it completes
    /// or the time-out (0: none) expires. Defined in detail/SocketCore.h for the socket sources.
    template <class Op> void executeAsyncOp(Op&& op, std::chrono::milliseconds timeout, const std::string& operation);
    /// How a direct transfer begins: waiting for readiness, trying the call at once, or with a
    /// call that blocks in the kernel (a descriptor in blocking mode, whose receiving side
    /// cancel() and close() shut to wake it).
    enum class DirectStart { Wait, Try, Block };
    struct DirectTarget {
        int fd;
        DirectStart start;
    };
    /// What one attempt of a direct transfer found; Ended is the end of the stream.
    enum class Attempted { Done, WouldBlock, Ended };

    /// Runs a transfer on the descriptor itself, without the I/O context: `attempt(blocking)` (a
    /// system call; it blocks only when asked to) is tried whenever poll() reports `events` on
    /// the descriptor `targetOf` gives (asked under the mutex, as a close from another thread may
    /// just have taken it), until done or the time-out (0: none) expires; cancel() and close()
    /// wake the wait. Returns false, having done nothing, when it must wait in poll() and the
    /// calling thread has no wake-up descriptor (a blocking receive needs none): the caller then
    /// takes executeAsyncOp. Defined in detail/SocketCore.h.
    template <class Target, class Attempt>
    bool executeDirectOp(Target&& targetOf, short events, Attempt&& attempt, std::chrono::milliseconds timeout,
                         const std::string& operation);

    struct Core;
    std::unique_ptr<Core> m_core;

private:
    void cancelPendingHandlers();
    /// Leaves a direct transfer: the owner closes the socket here when close() came meanwhile.
    void endDirectOp();
    template <class Action> void runBesideOwner(bool ownerInCall, Action action);
};

} // namespace Vorn::Net::Socket
