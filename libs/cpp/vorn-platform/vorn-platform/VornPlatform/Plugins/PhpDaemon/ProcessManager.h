#pragma once

#include <Vorn/Async/ProcessPool/ProcessPool.h>

namespace VornPlatform::Plugins::PhpDaemon {

/// The pool of PHP worker processes: php-cli running the configured daemon script, one "boot",
/// "cmd ..." or "stop" line at a time.
class ProcessManager : public Vorn::Async::ProcessPool::ProcessPool {
public:
    /// The environment variable that tells the workers the RPC API's port.
    static constexpr const char* rpcPortVariable = "VORN_RPC_PORT";
};

} // namespace VornPlatform::Plugins::PhpDaemon
