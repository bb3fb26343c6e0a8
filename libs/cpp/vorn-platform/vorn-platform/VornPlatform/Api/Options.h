#pragma once

#include <Vorn/Net/TcpServer/Options.h>

#include <functional>

#include <sys/types.h>

namespace VornPlatform::Api {

/// The settings of the RPC and debug HTTP servers: a TCP server's, so they pass wherever those are
/// expected, and who the host's own workers are.
struct Options : public Vorn::Net::TcpServer::Options {
    /// Whether a process is one of the host's own workers (its PHP workers): an RPC client that is
    /// one calls as the host's worker, any other as an API client of its own (Vorn::Platform::Caller).
    std::function<bool(pid_t)> isHostWorker;
};

} // namespace VornPlatform::Api
