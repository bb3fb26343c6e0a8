#pragma once

#include <Vorn/Async/ProcessPool/ProcessPool.h>
#include <Vorn/Platform/Caller.h>
#include <Vorn/Platform/OperationRef.h>
#include <Vorn/ThreadSafety.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Vorn::Log {
class ILog;
}

namespace VornPlatform {
class BootWaits;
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

    /// How long the first request is awaited when the options' response timeout is 0 (none).
    static constexpr std::chrono::minutes greetingLimitWithoutTimeout{10};

    /// Starts with framed replies and the workers' output sent to the log.
    void start(const Vorn::Async::ProcessPool::Options& options) override;
    /// A call of a worker. While the host boots (setBootWaits), whichever step or thread makes it,
    /// it is one of the boot's waits, named after the service and operation it asks, and the boot's
    /// stop ends it as its own `abandonment` would with no grace: withdrawn when no worker took it
    /// yet, its worker ended when one did. A call so ended throws GenericException "The boot was
    /// stopped while it waited for the PHP worker to answer ...".
    std::string request(const std::string& text, const std::shared_ptr<Vorn::Async::CallAbandonment>& abandonment,
                        RequestTag tag) override;
    using ProcessPool::request;

    /// What one caller holds of the workers while its call runs (takePart); given back at its end.
    class WorkerPart {
    public:
        WorkerPart() = default;
        WorkerPart(WorkerPart&& other) noexcept;
        WorkerPart& operator=(WorkerPart&& other) noexcept;
        ~WorkerPart();
        WorkerPart(const WorkerPart&) = delete;
        WorkerPart& operator=(const WorkerPart&) = delete;

    private:
        friend class ProcessManager;
        struct Parts;
        WorkerPart(std::shared_ptr<Parts> parts, uint64_t client);
        std::shared_ptr<Parts> m_parts;
        uint64_t m_client = 0;
    };

    /// A place for `caller`'s call in its part of the workers, as every bound of the bus is shared out
    /// by caller: one API client holds at most a quarter of [plugins.php] maxWorkers (rounded up), the
    /// API clients together half (rounded up), the host's own work and its plug-ins the whole, so a
    /// client whose PHP service calls PHP services in turn (a relay, nested deep) never takes the
    /// workers others need. A call for a worker (ProcessPool::WorkerCallScope: a PHP service's call
    /// through the bus) beyond its caller's part is refused at once with InvalidOperationException
    /// "Too many PHP workers taken ...", naming the part and the setting, `where` its operation: its
    /// worker is one of those its caller holds, and waiting could hold them all. Any other call waits
    /// for its part as for a worker, up to [plugins.php] backlogTimeout, until `abandonment` gives up
    /// (WithdrawnException) or the stop begins (NotRunException). A call an API server's worker makes
    /// (Api::WorkerWaits::current()) waits so only while fewer than that server's bound of its calls
    /// do; beyond it the call is refused at once with InvalidOperationException "Too many calls
    /// waiting for a PHP worker ...", so the server keeps workers for other calls. The host's own work
    /// takes no part.
    WorkerPart takePart(Vorn::Platform::Caller caller, const std::shared_ptr<Vorn::Async::CallAbandonment>& abandonment,
                        const Vorn::Platform::OperationRef& where);

    /// [plugins.php] maxWorkers, as started.
    std::size_t maxWorkers() const;

    void beginStop() override;
    void stop(std::chrono::seconds timeout) override;

    /// The boot's waits: greet(), bootRequest() and every call while the host boots declare theirs
    /// there, and end when the boot is stopped. Without them (a pool outside the host's boot) they
    /// only wait.
    void setBootWaits(std::shared_ptr<BootWaits> waits);

    /// Sends a worker its first request, "boot {}", and waits for the answer as long as the worker
    /// lives, up to the options' response timeout (greetingLimitWithoutTimeout without one): a slow
    /// start (a busy machine, PHP plug-ins that take long to load) is waited for, while a worker that
    /// ends or closes its channel (a command line that runs something else, a script that fails)
    /// fails here at once, not at the first call. Throws GenericException "PHP worker did not answer
    /// its first request ..." naming the command line, the reason and what the workers printed
    /// meanwhile.
    void greet();
    /// A request of the boot after the greeting (the list of the workers' services), waited for as
    /// greet() waits: a failure of its worker throws GenericException "PHP worker did not answer
    /// <purpose> ..." naming the command line, the reason and what the workers printed meanwhile.
    std::string bootRequest(const std::string& text, const std::string& purpose);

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

    /// request() of the boot: declared among the boot's waits and ended by its stop.
    std::string askDuringBoot(const std::string& text, const std::string& purpose);

    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<BootWaits> m_bootWaits;
    std::shared_ptr<WorkerPart::Parts> m_parts;
    std::string m_commandLine;
    std::chrono::milliseconds m_greetingLimit{greetingLimitWithoutTimeout};
    /// The options' response timeout: 0 for none.
    std::chrono::milliseconds m_responseTimeout{0};
    const std::shared_ptr<Greeting> m_greeting = std::make_shared<Greeting>();
};

} // namespace VornPlatform::Plugins::PhpDaemon
