#pragma once

#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Platform/Caller.h>

#include <functional>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace VornPlatform::Api {

/// The settings of the RPC and debug HTTP servers: a TCP server's, so they pass wherever those are
/// expected, and who the host's own workers are.
struct Options : public Vorn::Net::TcpServer::Options {
    /// For a process that is one of the host's own workers (its PHP workers), whom it calls for: the
    /// caller of the request it serves, or the host's worker between requests; nothing for any other
    /// process. An RPC client that is one calls as that caller, any other as an API client of its own
    /// (Vorn::Platform::Caller): a client's call a PHP service passes on counts as that client's.
    std::function<std::optional<Vorn::Platform::Caller>(pid_t)> callerOfHostWorker;
    /// The processes that may be such workers now (the PHP pool's workers): a connection asks the
    /// kernel who holds its peer's socket only while there are any, and looks only at theirs. Unset
    /// or empty, no connection is a worker's and none costs a look.
    std::function<std::vector<pid_t>()> hostWorkerProcesses;
};

} // namespace VornPlatform::Api
