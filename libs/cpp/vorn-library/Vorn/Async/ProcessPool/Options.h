#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Vorn::Async::ProcessPool {

/// Settings of a worker-process pool, copied by start().
struct Options {
    std::size_t maxWorkers = 20;                             ///< workers handed out at once
    std::chrono::milliseconds backlogTimeout{600000};        ///< wait for a worker when all are busy
    std::string executable;                                  ///< the worker program; must exist at start
    std::unordered_map<std::string, std::string> environment;///< added to (or replacing) the host's
    std::string params;                                      ///< the rest of the command line (Windows quoting)
    int32_t maxRequests = 500;                               ///< requests after which a worker is replaced
    std::chrono::seconds workerStopTimeout{5};               ///< how long a stopping worker may take
    std::string stopCommand = "stop\n";                      ///< written unchanged to end a worker
    std::chrono::milliseconds responseTimeout{0};            ///< longest wait for one reply; 0: none
    /// A longer reply ends its worker: one runaway worker must not grow the host's memory.
    std::size_t maxResponseBytes = 16 * 1024 * 1024;
};

} // namespace Vorn::Async::ProcessPool
