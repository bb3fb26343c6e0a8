#pragma once

#include <Vorn/Async/ProcessPool/ProcessPool.h>

#include <memory>
#include <string>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform::Plugins::PhpDaemon {

/// The pool of PHP worker processes: php-cli running the configured daemon script, one "boot",
/// "cmd ..." or "stop" line at a time. Its workers always answer with framed replies, so nothing a
/// PHP service or PHP itself prints (echo, warnings, error_log) can be taken for a reply; what they
/// print goes to the log, one escaped line per record, naming the service that printed it.
class ProcessManager : public Vorn::Async::ProcessPool::ProcessPool {
public:
    /// The environment variable that tells the workers the RPC API's port.
    static constexpr const char* rpcPortVariable = "VORN_RPC_PORT";

    /// Without a log, what the workers print is dropped.
    explicit ProcessManager(std::shared_ptr<Vorn::Log::ILog> log = nullptr);

    /// Starts with framed replies and the workers' output sent to the log.
    void start(const Vorn::Async::ProcessPool::Options& options) override;

    /// The log line of one line a worker printed: control characters and backslashes escaped.
    static std::string outputRecord(const Vorn::Async::ProcessPool::WorkerOutput& output);

private:
    std::shared_ptr<Vorn::Log::ILog> m_log;
};

} // namespace VornPlatform::Plugins::PhpDaemon
