#pragma once

#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/ThreadSafety.h>

#include <chrono>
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

    /// How long the first worker gets to answer its first request (greet()).
    static constexpr std::chrono::seconds greetingLimit{10};

    /// Starts with framed replies and the workers' output sent to the log.
    void start(const Vorn::Async::ProcessPool::Options& options) override;

    /// Sends a worker its first request, "boot {}", and waits greetingLimit (or `limit`) for the
    /// answer: a worker that cannot serve (a command line that runs something else, a script that
    /// waits for input it never gets) fails here within seconds, not at the first call's response
    /// timeout. Throws GenericException "PHP worker did not answer its first request ..." naming
    /// the command line, the reason and what the workers printed meanwhile.
    void greet(std::chrono::milliseconds limit = greetingLimit);

    /// The log line of one line a worker printed: control characters and backslashes escaped.
    static std::string outputRecord(const Vorn::Async::ProcessPool::WorkerOutput& output);

private:
    /// What the workers print while a greeting waits, kept for its error. Shared with the output
    /// handler, which the pool may call until its own end.
    struct Greeting {
        /// Keeps the line while a greeting waits, up to a few KiB in all.
        void note(const std::string& text);
        Vorn::Mutex mutex;
        bool waiting VORN_GUARDED_BY(mutex) = false;
        std::string output VORN_GUARDED_BY(mutex);
    };

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::string m_commandLine;
    const std::shared_ptr<Greeting> m_greeting = std::make_shared<Greeting>();
};

} // namespace VornPlatform::Plugins::PhpDaemon
