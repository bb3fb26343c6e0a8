#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace Vorn::Async::ProcessPool {

/// One line a worker printed on its standard output or error (framed replies only).
struct WorkerOutput {
    pid_t pid = -1;
    /// The request the worker was serving, shared by every line of it; null when it printed
    /// between requests.
    std::shared_ptr<const std::string> request;
    /// The line without its line break, unescaped; a very long line comes in pieces.
    std::string text;
};

/// Settings of a worker-process pool, copied by start().
struct Options {
    std::size_t maxWorkers = 20;                              ///< workers handed out at once
    std::chrono::milliseconds backlogTimeout{600000};         ///< wait for a worker when all are busy
    std::string executable;                                   ///< the worker program; must exist at start
    std::unordered_map<std::string, std::string> environment; ///< added to (or replacing) the host's
    std::string params;                                       ///< the rest of the command line (Windows quoting)
    int32_t maxRequests = 500;                                ///< requests after which a worker is replaced
    std::chrono::seconds workerStopTimeout{5};                ///< how long a stopping worker may take
    std::string stopCommand = "stop\n";                       ///< written unchanged to end a worker
    std::chrono::milliseconds responseTimeout{0};             ///< longest wait for one reply; 0: none
    /// A longer reply ends its worker: one runaway worker must not grow the host's memory.
    std::size_t maxResponseBytes = 16 * 1024 * 1024;
    /// Off: replies are what the worker writes on standard output and error up to the byte 0x04.
    /// On: a worker's standard output and error are only its output (given to outputHandler), and
    /// replies come on a channel of their own, whose descriptor number the worker finds in
    /// VORN_REPLY_FD: each request line starts with a fresh token and a blank, and its reply is a
    /// frame carrying that token (ReplyFrame). Nothing the worker prints can then be taken for a
    /// reply, and a reply that is not its request's ends the worker. Only the worker process
    /// itself may write a reply (the kernel names the writer); a worker whose channel a process it
    /// started still holds after a reply is replaced. A worker is then one process that writes
    /// its replies itself, not a script whose helper programs print them.
    bool framedReplies = false;
    /// Called for every line of output, outside every lock, from the caller's thread or the
    /// pool's watch thread. Without one, the output is dropped.
    std::function<void(const WorkerOutput&)> outputHandler;
    /// Called when a worker ended without being asked to (not stopped, not replaced, not ended by
    /// the pool for a fault), idle or in the middle of a request: its pid and how it ended, "exitCode=N" or "signal=N".
    /// Outside every lock, from the caller's thread or the pool's watch thread.
    std::function<void(pid_t pid, const std::string& how)> unaskedExitHandler;
};

} // namespace Vorn::Async::ProcessPool
