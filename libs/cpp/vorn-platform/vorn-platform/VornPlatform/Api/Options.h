#pragma once

#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Platform/Caller.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace VornPlatform::Api {

class WorkerWaits;

/// The settings of the RPC and debug HTTP servers: a TCP server's, so they pass wherever those are
/// expected, and who the host's own workers are.
struct Options : public Vorn::Net::TcpServer::Options {
    /// For a process that is one of the host's own workers (its PHP workers), whom it calls for: the
    /// caller of the request it serves, or nobody in particular (Caller::unknown()) while it serves
    /// none or serves a request that names no caller; nothing for any other process. An RPC client
    /// that is one calls as that caller, any other as an API client of its own
    /// (Vorn::Platform::Caller): a client's call a PHP service passes on counts as that client's.
    std::function<std::optional<Vorn::Platform::Caller>(pid_t)> callerOfHostWorker;
    /// The processes that may be such workers, asked by a connection at its requests until it knows
    /// whether one holds its client's socket: the PHP pool's workers while one of them serves a
    /// request, none while none does (a worker serving nothing calls for nobody in particular, as a
    /// client of its own would count). While it answers none the kernel is not asked and /proc is not
    /// read; unset, no connection is a worker's.
    std::function<std::vector<pid_t>()> hostWorkerProcesses;
    /// How many of the server's workers may wait for a place among the PHP workers at once, for its
    /// outside clients' calls (WorkerWaits); unset, as many as it has.
    std::shared_ptr<WorkerWaits> workerWaits;
};

} // namespace VornPlatform::Api
