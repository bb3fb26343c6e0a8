#pragma once

#include <Vorn/Net/TcpServer/Options.h>
#include <Vorn/Platform/Caller.h>

#include <functional>
#include <optional>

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
};

} // namespace VornPlatform::Api
