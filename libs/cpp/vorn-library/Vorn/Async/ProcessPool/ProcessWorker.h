#pragma once

#include <Vorn/Async/ProcessPool/Options.h>
#include <Vorn/Export.h>
#include <Vorn/ThreadSafety.h>
#include <Vorn/TimeSource.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Vorn::Async {
class CallAbandonment;
}

namespace Vorn::Async::ProcessPool {

/// One worker process of a pool: its own process group (ended with it), standard input from a
/// channel the pool writes, standard output and error into the same channel, no other descriptor.
/// With framed replies requests come on the channel as well, and standard input is /dev/null.
/// Requests are single lines; the reply is what the worker prints up to the byte 0x04. With framed
/// replies, standard output and error go to a pipe of their own and replies are ReplyFrames on the
/// channel (see Options), taken only from the worker process itself; a worker whose channel is held
/// by a process it started (a fork, a program left running) is ended after its reply, as one
/// whose reply came from another process is ended with its request failed. A worker that sent
/// anything on the channel outside a request is ended before it is handed out again, or after the
/// reply that bytes followed.
/// Its mutex guards the state and counters; request() runs the exchange outside it, and the
/// channel and output pipe belong to whoever holds the worker: the caller while it is busy, the
/// holder of the mutex otherwise.
class VORN_API ProcessWorker {
public:
    enum State : int32_t { Idle = 1, Busy = 2, KilledWhileBusy = 4, Stopping = 8, Dead = 16 };
    static constexpr char delimiter = '\x04';

    /// Starts the process; throws what the start throws. `time` (the system's clocks when none)
    /// paces the wait for the exit of a worker whose channel closed.
    explicit ProcessWorker(std::shared_ptr<const Options> options, std::shared_ptr<TimeSource> time = nullptr);
    ~ProcessWorker();
    ProcessWorker(const ProcessWorker&) = delete;
    ProcessWorker& operator=(const ProcessWorker&) = delete;

    /// Idle: the stop command, then dead once it exits or at the stop deadline. Busy: killed.
    void stop();
    void kill();
    /// Notices an exit, bytes sent outside a request, the request limit and the stop deadline. An
    /// idle worker whose channel has closed while its process runs gets a moment to exit (so that
    /// an end of its own is told as unasked), waited for without its mutex. Without `mayWait` such
    /// a worker is left as it is and true is answered: the caller has it updated again where the
    /// wait holds up nobody (never under the pool's lock).
    bool update(bool mayWait = true);
    /// Throws ProcessPoolException for a text with a line break (it would be several requests),
    /// a worker that is not idle or has died, a failed write or read; TimeoutException after the
    /// response timeout (`responseTimeout` when given, the options' otherwise; 0 waits without
    /// limit); AbandonedException once the caller gave up on it (`abandonment`, if any) and its grace
    /// passed. Any failure of the exchange ends the worker.
    std::string request(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout = {},
                        const CallAbandonment* abandonment = nullptr);
    std::string metricsJson();
    bool idle();
    State state();
    pid_t pid() const { return m_pid; }
    /// Makes the worker replaced after its current request.
    void useUp();

    /// Appends what to watch between requests: its exit, and its output while idle or stopping.
    /// False when its output is not watched now although it may print: a busy worker, whose
    /// caller reads it, until the watch looks again.
    bool addIdleWatch(std::vector<pollfd>& entries);
    /// After a watched descriptor fired: reaps an idle or stopping worker that exited at once, ends
    /// one that sent bytes outside a request, and collects the lines it printed, at most
    /// a request's worth each second (the rest counted), `now` on the pool's clock. True for an
    /// idle one whose channel closed while it runs: update() is to wait for its exit.
    bool checkWhileIdle(std::vector<WorkerOutput>& output, TimeSource::SteadyPoint now);
    /// The lines read when update() ended the worker, for the caller to pass on outside the locks.
    std::vector<WorkerOutput> takeOutput();
    /// How the worker ended when it ended while idle without being asked ("exitCode=N", "signal=N"),
    /// once; empty otherwise. For the caller to report outside the locks.
    std::string takeUnaskedExit();

    /// The thread it was last handed to; read and written by the pool under its own lock.
    std::thread::id lastCaller;

private:
    void start();
    void write(const std::string& text);
    class ReplyDeadline;
    std::string read(const std::string& token, const std::string& requestText, const CallAbandonment* abandonment,
                     std::vector<WorkerOutput>& output, bool& surplus, std::chrono::milliseconds timeout);
    std::string readFramed(const std::string& token, const std::string& requestText, ReplyDeadline& deadline,
                           std::vector<WorkerOutput>& output, bool& surplus);
    /// One non-blocking receive from the channel; `sender` is the pid of the process that wrote
    /// those bytes, 0 when the kernel named none.
    ssize_t receiveWithSender(char* buffer, std::size_t size, pid_t& sender);
    /// True when the channel holds bytes or has closed while nobody asked for anything.
    bool sentOutsideRequest();
    /// Reads what the worker printed so far without waiting; whole lines go to `output`, and with
    /// `flush` the unfinished rest too, and the count of lines left out beyond the batch's limit.
    void drainOutput(const std::string& requestText, std::vector<WorkerOutput>& output, bool flush);
    /// Ends a batch of output (a request's, an idle check's): the lines left out of it, if any,
    /// as one line that counts them.
    void endOutputBatch(const std::string& requestText, std::vector<WorkerOutput>& output);
    /// The shared copy of `requestText` the lines of the current batch carry; null for none.
    std::shared_ptr<const std::string> batchRequest(const std::string& requestText);
    bool running() VORN_REQUIRES(m_mutex);
    void terminate() VORN_REQUIRES(m_mutex);
    /// Waits up to `wait` on the pool's clock for the process to exit, holding no lock: it reads
    /// only the pidfd, which stays the worker's while it lives.
    void awaitExit(std::chrono::milliseconds wait);
    /// An idle worker whose channel closed while its process still runs.
    bool closedWhileRunning();
    /// True when the worker's end of the channel is closed. Caller holds m_mutex, or the worker.
    bool channelClosed();
    /// An idle worker found ended: dead, and its end kept for takeUnaskedExit.
    void endedUnasked() VORN_REQUIRES(m_mutex);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
    const std::shared_ptr<const Options> m_options;
    const std::shared_ptr<TimeSource> m_time;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exitStatus = -1; // waitpid's status once reaped here; -1 when it is unknown
    std::string m_unaskedExit VORN_GUARDED_BY(m_mutex);
    int32_t m_requestCount VORN_GUARDED_BY(m_mutex) = 0;
    std::chrono::steady_clock::time_point m_stopDeadline VORN_GUARDED_BY(m_mutex);
    State m_state VORN_GUARDED_BY(m_mutex) = Dead;
    Vorn::Mutex m_mutex;
};

} // namespace Vorn::Async::ProcessPool
