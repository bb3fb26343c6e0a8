#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Async/ProcessPool/ProcessWorker.h>
#include <Vorn/Async/ProcessPool/ReplyFrame.h>

#include <Vorn/Console/CommandLine.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WaitPid.h>
#include <Vorn/Format.h>
#include <Vorn/IO/LineBuffer.h>
#include <Vorn/Json/Object.h>
#include <Vorn/System/Job.h>
#include <Vorn/System/SocketHolders.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace Vorn::Async::ProcessPool {

using Vorn::detail::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

/// A longer output line is given on in pieces of this size.
constexpr std::size_t kMaxOutputLine = 8192;
/// The lines a request (or an idle worker between two looks) gives on at most; the rest are read
/// and counted. Each becomes a log record: a script printing warnings in a loop must not flood it.
constexpr std::size_t kMaxOutputLines = 1000;
/// An idle worker (a process it left behind, most often) gives on at most kMaxOutputLines lines in
/// this long, however often it is looked at.
constexpr std::chrono::seconds kIdleOutputWindow{1};
/// A process closes its descriptors a moment before its exit can be seen: how long a closed
/// channel waits for that exit before the worker counts as alive.
constexpr std::chrono::milliseconds kExitAfterClose(500);

/// A fresh token for one request: a late or stray frame of an earlier one cannot carry it.
std::string newToken()
{
    unsigned char bytes[12];
    std::size_t done = 0;
    while (done < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Win32Exception::lastError("getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * sizeof bytes);
    for (const unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

void deliver(const Options& options, const std::vector<WorkerOutput>& output)
{
    if (!options.outputHandler) {
        return;
    }
    for (const WorkerOutput& line : output) {
        try {
            options.outputHandler(line);
        } catch (...) {
            // a failing log sink must not fail the request or the watch
        }
    }
}

} // namespace

/// When the wait for one reply ends: the response timeout (none for 0), and, once the caller gave
/// up on the call, its grace from then on, whichever comes first.
class ProcessWorker::ReplyDeadline {
public:
    ReplyDeadline(std::chrono::milliseconds timeout, const CallAbandonment* abandonment, pid_t pid)
        : m_timeout(timeout), m_abandonment(abandonment), m_pid(pid)
    {
        if (timeout.count() > 0 || abandonment != nullptr) {
            m_start = Clock::now();
        }
    }
    /// The poll entry that tells of the caller giving up; one that polls nothing once that was seen.
    pollfd abandonEntry() const
    {
        return pollfd{m_abandonment != nullptr && !m_cutAt ? m_abandonment->fd() : -1, POLLIN, 0};
    }
    /// After a poll, notes the caller giving up if `entry` (from abandonEntry) reports it.
    void note(const pollfd& entry)
    {
        if (entry.fd >= 0 && entry.revents != 0 && !m_cutAt) {
            m_cutAt =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start) + m_abandonment->grace();
        }
    }
    /// Milliseconds poll may wait (-1: no limit); throws TimeoutException, or AbandonedException for
    /// a call given up on, once none is left.
    int left() const
    {
        if (m_timeout.count() <= 0 && !m_cutAt) {
            return -1;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start);
        const bool cutFirst = m_cutAt && (m_timeout.count() <= 0 || *m_cutAt < m_timeout);
        const std::chrono::milliseconds end = cutFirst ? *m_cutAt : m_timeout;
        if (elapsed >= end) {
            if (cutFirst) {
                throw AbandonedException(m_pid, m_abandonment->grace());
            }
            throw TimeoutException(m_timeout);
        }
        return static_cast<int>(std::min<int64_t>((end - elapsed).count(), 1 << 30));
    }

private:
    std::chrono::milliseconds m_timeout;
    const CallAbandonment* m_abandonment;
    pid_t m_pid;
    Clock::time_point m_start;
    std::optional<std::chrono::milliseconds> m_cutAt; // since the start, once the caller gave up
};

struct ProcessWorker::Impl {
    Vorn::System::Job job;
    /// The host's end of the stream socket that is the worker's standard input, output and error
    /// (with framed replies: its request and reply channel, and no standard descriptor): a blocking
    /// receive with a time-out, and wake-ups that keep caller and worker together, where a pipe
    /// needs a poll before each read.
    UniqueFd channel;
    UniqueFd pidFd; // readable once the worker has exited; -1 when the kernel offers none
    /// With framed replies: the read end (non-blocking) of the worker's standard output and error,
    /// and the unfinished line read from it; -1 once the worker has closed them.
    UniqueFd output;
    /// What it printed, split into lines (a long one into pieces), each as it was printed.
    Vorn::IO::LineBuffer outputLines{Vorn::IO::LineBuffer::Options{
        .maxLength = kMaxOutputLine, .overlong = Vorn::IO::LineBuffer::Overlong::Split, .stripCarriageReturn = false}};
    std::vector<WorkerOutput> endingOutput;
    /// Lines given on in the current batch of output, and those read and left out of it beyond
    /// kMaxOutputLines.
    std::size_t linesGiven = 0;
    std::size_t linesLeftOut = 0;
    /// The request of the current batch, copied once its first line is given on.
    std::shared_ptr<const std::string> batchRequest;
    /// Where the current window of an idle worker's output began (kIdleOutputWindow).
    TimeSource::SteadyPoint idleWindowStart{};
    /// The current request failed on its channel's end or on the worker's exit.
    bool endSeen = false;
    /// With framed replies: finds other processes that hold the worker's end of the channel.
    std::optional<Vorn::System::SocketHolders> holders;
};

ProcessWorker::ProcessWorker(std::shared_ptr<const Options> options, std::shared_ptr<TimeSource> time)
    : m_impl(std::make_unique<Impl>()), m_options(std::move(options)),
      m_time(time ? std::move(time) : TimeSource::real())
{
    start();
    m_state = Idle;
}

ProcessWorker::~ProcessWorker()
{
    kill();
    Vorn::MutexLock lock(m_mutex);
    terminate();
}

void ProcessWorker::start()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw Win32Exception::lastError();
    }
    m_impl->channel.reset(ends[0]);
    UniqueFd workerEnd(ends[1]);

    Vorn::System::Spawner::Request request;
    request.argv.push_back(m_options->executable);
    for (std::string& argument : Vorn::Console::splitCommandLine(m_options->params)) {
        request.argv.push_back(std::move(argument));
    }
    for (const auto& [name, value] : m_options->environment) {
        request.environment.push_back(name + "=" + value);
    }
    request.stdinFd = workerEnd.get();
    request.stdoutFd = workerEnd.get();
    request.stderrFd = workerEnd.get();
    UniqueFd outputEnd;
    UniqueFd noInput;
    ino_t workerEndInode = 0;
    if (m_options->framedReplies) {
        // Requests come on the channel too: a standard input of the host's would be read by a
        // program that takes its script from there (php without a script file waits on it for
        // ever), and whatever inherits descriptor 0 would hold the channel.
        noInput.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (noInput.get() < 0) {
            throw Win32Exception::lastError();
        }
        request.stdinFd = noInput.get();
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            throw Win32Exception::lastError();
        }
        m_impl->output.reset(output[0]);
        outputEnd.reset(output[1]);
        ::fcntl(m_impl->output.get(), F_SETFL, ::fcntl(m_impl->output.get(), F_GETFL) | O_NONBLOCK);
        request.stdoutFd = outputEnd.get();
        request.stderrFd = outputEnd.get();
        request.keepFds.push_back(workerEnd.get());
        request.environment.push_back("VORN_REPLY_FD=" + std::to_string(workerEnd.get()));
        // The kernel then names the sending process of every piece it delivers, and never joins the
        // writes of two processes in one read: a reply is taken only from the worker itself.
        const int on = 1;
        struct stat endStat {};
        if (::setsockopt(m_impl->channel.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::fstat(workerEnd.get(), &endStat) != 0) {
            throw Win32Exception::lastError();
        }
        workerEndInode = endStat.st_ino;
    }
    // Service code runs in it: a session of its own keeps what it starts out of the host's process
    // group, whose zombies the host cannot tell from those of its own forks and leaves to their waiters.
    request.newSession = true;
    m_impl->job.create();
    request.job = &m_impl->job;
    m_pid = Vorn::System::Spawner::instance().spawn(request);
    m_impl->pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (m_options->framedReplies) {
        m_impl->holders.emplace(m_pid, workerEndInode);
    }
}

bool ProcessWorker::running()
{
    if (m_reaped) {
        return false;
    }
    // Asked on every hand-out and return: a poll of the pidfd is cheap, while waitpid takes a
    // kernel lock that every fork and exit of the machine contends for.
    if (m_impl->pidFd.get() >= 0) {
        pollfd entry{m_impl->pidFd.get(), POLLIN, 0};
        if (::poll(&entry, 1, 0) == 0) {
            return true;
        }
    }
    int status = 0;
    const pid_t result = Vorn::detail::waitPid(m_pid, status, WNOHANG);
    if (result == m_pid) {
        m_exitStatus = status;
    }
    if (result == m_pid || (result < 0 && errno == ECHILD)) {
        m_reaped = true;
    }
    return !m_reaped;
}

void ProcessWorker::awaitExit(std::chrono::milliseconds wait)
{
    if (m_impl->pidFd.get() < 0) {
        return;
    }
    const TimeSource::SteadyPoint end = m_time->steadyTime() + wait;
    for (;;) {
        const int timeout = m_time->pollTimeout(end);
        pollfd entry{m_impl->pidFd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0 || (ready == 0 && timeout == 0) || (ready < 0 && errno != EINTR)) {
            return;
        }
    }
}

bool ProcessWorker::closedWhileRunning()
{
    Vorn::MutexLock lock(m_mutex);
    return m_state == Idle && !m_reaped && channelClosed();
}

bool ProcessWorker::channelClosed()
{
    char byte;
    return ::recv(m_impl->channel.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void ProcessWorker::endedUnasked()
{
    drainOutput({}, m_impl->endingOutput, true);
    terminate();
    m_state = Dead;
    if (m_exitStatus < 0) {
        m_unaskedExit = "status=unknown";
    } else if (WIFSIGNALED(m_exitStatus)) {
        m_unaskedExit = format("signal=%d", WTERMSIG(m_exitStatus));
    } else {
        m_unaskedExit = format("exitCode=%d", WEXITSTATUS(m_exitStatus));
    }
}

std::string ProcessWorker::takeUnaskedExit()
{
    Vorn::MutexLock lock(m_mutex);
    return std::exchange(m_unaskedExit, {});
}

void ProcessWorker::terminate()
{
    m_impl->job.close();
    if (!m_reaped && m_pid > 0) {
        Vorn::System::Spawner::waitExit(m_pid);
        m_reaped = true;
    }
}

bool ProcessWorker::update(bool mayWait)
{
    if (mayWait && closedWhileRunning()) {
        awaitExit(kExitAfterClose);
    }
    Vorn::MutexLock lock(m_mutex);
    if (m_state == Idle) {
        if (!running()) {
            endedUnasked();
        } else if (!mayWait && channelClosed()) {
            return true;
        } else if (sentOutsideRequest()) { // bytes, or a closed channel whose process did not exit in time
            drainOutput({}, m_impl->endingOutput, true);
            terminate();
            m_state = Dead;
        } else if (m_requestCount >= m_options->maxRequests) {
            m_stopDeadline = Clock::now() + m_options->workerStopTimeout;
            m_state = Stopping;
            try {
                write(m_options->stopCommand);
            } catch (const std::exception&) {
                // it is ending either way; the deadline ends it for sure
            }
        }
    } else if (m_state == Stopping) {
        if (!running() || Clock::now() >= m_stopDeadline) {
            terminate();
            m_state = Dead;
        }
    }
    return false;
}

void ProcessWorker::stop()
{
    Vorn::MutexLock lock(m_mutex);
    switch (m_state) {
    case KilledWhileBusy:
    case Stopping:
    case Dead:
        return;
    case Idle:
        if (running()) {
            m_stopDeadline = Clock::now() + m_options->workerStopTimeout;
            m_state = Stopping;
            try {
                write(m_options->stopCommand);
            } catch (const std::exception&) {
            }
            return;
        }
        terminate();
        m_state = Dead;
        return;
    case Busy:
        terminate();
        m_state = KilledWhileBusy;
        return;
    }
}

void ProcessWorker::kill()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state == KilledWhileBusy || m_state == Dead) {
        return;
    }
    terminate();
    m_state = m_state == Busy ? KilledWhileBusy : Dead;
}

void ProcessWorker::useUp()
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state == Idle || m_state == Busy) {
        m_requestCount = m_options->maxRequests;
    }
}

bool ProcessWorker::idle()
{
    Vorn::MutexLock lock(m_mutex);
    return m_state == Idle;
}

ProcessWorker::State ProcessWorker::state()
{
    Vorn::MutexLock lock(m_mutex);
    return m_state;
}

std::string ProcessWorker::metricsJson()
{
    Vorn::MutexLock lock(m_mutex);
    return Vorn::Json::Object()
        .add("processId", static_cast<int>(m_pid))
        .add("state", static_cast<int>(m_state))
        .add("requestCount", m_requestCount)
        .toJson();
}

std::string ProcessWorker::request(const std::string& text, std::optional<std::chrono::milliseconds> responseTimeout,
                                   const CallAbandonment* abandonment)
{
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw ProcessPoolException("The request text contains a line break");
    }
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_state != Idle) {
            throw ProcessPoolException("Worker is not idle");
        }
        if (!running()) {
            endedUnasked();
            throw ProcessPoolException("Worker process died");
        }
        m_state = Busy;
        ++m_requestCount;
        m_impl->endSeen = false;
    }
    std::string reply;
    std::vector<WorkerOutput> output;
    bool surplus = false;
    bool shared = false;
    try {
        const std::string token = m_options->framedReplies ? newToken() : std::string();
        // What it printed before this request (while it started, most often) is not this request's.
        drainOutput({}, output, true);
        write(token.empty() ? text + "\n" : token + " " + text + "\n");
        reply = read(token, text, abandonment, output, surplus, responseTimeout.value_or(m_options->responseTimeout));
        // A process the worker started that still holds the channel could take the next request
        // and answer it: the worker is replaced, and its channel closed, before anyone else calls.
        shared = m_impl->holders && m_impl->holders->sharedBeyond();
    } catch (...) {
        // What it printed before it failed (a fatal error, most often) is the best clue why.
        drainOutput(text, output, true);
        if (m_impl->endSeen) {
            awaitExit(kExitAfterClose); // without the mutex: the pool's heartbeat takes it
        }
        bool cut = false;
        {
            Vorn::MutexLock lock(m_mutex);
            cut = m_state == KilledWhileBusy;
            // A worker that ended by itself mid-request is reported as one that ended unasked.
            if (m_state == Busy && !running()) {
                endedUnasked();
            } else {
                terminate();
                m_state = Dead;
            }
        }
        deliver(*m_options, output);
        if (cut) {
            throw CutAtStopException(m_pid);
        }
        throw;
    }
    {
        Vorn::MutexLock lock(m_mutex);
        if (m_state == KilledWhileBusy || surplus || shared) {
            // Bytes after the reply were sent outside any request: the worker is out of step.
            terminate();
            m_state = Dead;
        } else {
            m_state = Idle;
        }
    }
    deliver(*m_options, output);
    return reply;
}

bool ProcessWorker::sentOutsideRequest()
{
    char byte;
    const ssize_t n = ::recv(m_impl->channel.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0; // a byte, or the worker closed its end
}

void ProcessWorker::drainOutput(const std::string& requestText, std::vector<WorkerOutput>& output, bool flush)
{
    Vorn::IO::LineBuffer& lines = m_impl->outputLines;
    const auto emitAll = [&](Vorn::IO::LineBuffer::Line (Vorn::IO::LineBuffer::*take)()) {
        for (auto line = (lines.*take)(); line.kind != Vorn::IO::LineBuffer::Line::None; line = (lines.*take)()) {
            if (m_impl->linesGiven < kMaxOutputLines) {
                ++m_impl->linesGiven;
                output.push_back(WorkerOutput{m_pid, batchRequest(requestText), std::move(line.text)});
            } else {
                ++m_impl->linesLeftOut;
            }
        }
    };
    char buffer[16384];
    while (m_impl->output.get() >= 0) {
        const ssize_t n = ::read(m_impl->output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                m_impl->output.reset(); // closed by the worker: nothing more to watch
            }
            break;
        }
        lines.append(buffer, static_cast<std::size_t>(n));
        emitAll(&Vorn::IO::LineBuffer::next);
    }
    if (flush) {
        emitAll(&Vorn::IO::LineBuffer::rest);
        endOutputBatch(requestText, output);
    }
}

std::shared_ptr<const std::string> ProcessWorker::batchRequest(const std::string& requestText)
{
    if (requestText.empty()) {
        return nullptr;
    }
    if (!m_impl->batchRequest) {
        m_impl->batchRequest = std::make_shared<const std::string>(requestText);
    }
    return m_impl->batchRequest;
}

void ProcessWorker::endOutputBatch(const std::string& requestText, std::vector<WorkerOutput>& output)
{
    if (const std::size_t leftOut = std::exchange(m_impl->linesLeftOut, 0); leftOut > 0) {
        output.push_back(WorkerOutput{
            m_pid, batchRequest(requestText),
            format("(%zu more lines of output left out: at most %zu are given on at once)", leftOut, kMaxOutputLines)});
    }
    m_impl->linesGiven = 0;
    m_impl->batchRequest.reset();
}

std::vector<WorkerOutput> ProcessWorker::takeOutput()
{
    Vorn::MutexLock lock(m_mutex);
    return std::exchange(m_impl->endingOutput, {});
}

bool ProcessWorker::addIdleWatch(std::vector<pollfd>& entries)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_reaped || m_state == Dead || m_state == KilledWhileBusy) {
        return true;
    }
    // Its exit in every state (a busy one's caller notices that itself, so one that has already
    // exited is left to it); what it prints only while nobody else reads it. Neither changes with
    // each request, so the watch is not woken for every request.
    if (m_impl->pidFd.get() >= 0) {
        pollfd exited{m_impl->pidFd.get(), POLLIN, 0};
        if (m_state != Busy || ::poll(&exited, 1, 0) == 0) {
            entries.push_back(exited);
        }
    }
    if (m_state == Busy) {
        return false; // its output is its caller's, who reads it and closes it, without this mutex
    }
    if (m_impl->output.get() >= 0) {
        entries.push_back(pollfd{m_impl->output.get(), POLLIN, 0});
    }
    return true;
}

bool ProcessWorker::checkWhileIdle(std::vector<WorkerOutput>& output, TimeSource::SteadyPoint now)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_state != Idle && m_state != Stopping) {
        return false; // handed out meanwhile: the caller reads now
    }
    // Looked at as often as it prints, an idle worker gives on one batch a window; what was left
    // out of the last one is counted as the next begins.
    if (now - m_impl->idleWindowStart >= kIdleOutputWindow) {
        endOutputBatch({}, output);
        m_impl->idleWindowStart = now;
    }
    drainOutput({}, output, false);
    if (!running()) {
        drainOutput({}, output, true);
        if (m_state == Idle) {
            endedUnasked();
        } else {
            terminate();
            m_state = Dead;
        }
    } else if (m_state == Idle && channelClosed()) {
        return true; // its exit is waited for without the mutex
    } else if (m_state == Idle && sentOutsideRequest()) {
        terminate();
        m_state = Dead;
    }
    return false;
}

void ProcessWorker::write(const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::send(m_impl->channel.get(), text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ProcessPoolException(format("Error while sending the request to a process. | pid=%d | error=%s",
                                              static_cast<int>(m_pid), std::strerror(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
}

std::string ProcessWorker::read(const std::string& token, const std::string& requestText,
                                const CallAbandonment* abandonment, std::vector<WorkerOutput>& output, bool& surplus,
                                std::chrono::milliseconds timeout)
{
    // A worker answering in pieces gets the rest of the time, not a fresh timeout per piece.
    ReplyDeadline deadline(timeout, abandonment, m_pid);
    if (!token.empty()) {
        return readFramed(token, requestText, deadline, output, surplus);
    }
    std::string reply;
    char buffer[65536];
    const auto failure = [&](const std::string& code) {
        return ProcessPoolException(format("Error while reading the response from a process. | pid=%d | errorCode=%s | "
                                           "response=%s",
                                           static_cast<int>(m_pid), code.c_str(), reply.substr(0, 256).c_str()));
    };
    for (;;) {
        pollfd entries[2] = {{m_impl->channel.get(), POLLIN, 0}, deadline.abandonEntry()};
        const int ready = ::poll(entries, 2, deadline.left());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failure("system:" + std::to_string(errno));
        }
        deadline.note(entries[1]);
        if (entries[0].revents == 0) {
            continue; // the deadline is checked at the top
        }
        const ssize_t n = ::recv(m_impl->channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            throw failure("system:" + std::to_string(errno));
        }
        if (n == 0) {
            m_impl->endSeen = true;
            throw failure("eof:0"); // the worker closed its output: it ended
        }
        const char* end = static_cast<const char*>(std::memchr(buffer, delimiter, static_cast<std::size_t>(n)));
        // Whatever the same read brought after the delimiter is dropped, and ends the worker.
        reply.append(buffer, end != nullptr ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n));
        if (reply.size() > m_options->maxResponseBytes) {
            throw ProcessPoolException(format("Response of a process is too long | pid=%d | limit=%zu",
                                              static_cast<int>(m_pid), m_options->maxResponseBytes));
        }
        if (end != nullptr) {
            surplus = end + 1 < buffer + n;
            return reply;
        }
    }
}

ssize_t ProcessWorker::receiveWithSender(char* buffer, std::size_t size, pid_t& sender)
{
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(m_impl->channel.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    sender = 0; // unknown: no process the kernel could name, never taken for the worker
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); n > 0 && entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_CREDENTIALS &&
            entry->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(entry), sizeof credentials);
            sender = credentials.pid;
        }
    }
    return n;
}

std::string ProcessWorker::readFramed(const std::string& token, const std::string& requestText, ReplyDeadline& deadline,
                                      std::vector<WorkerOutput>& output, bool& surplus)
{
    ReplyFrame frame(token, m_options->maxResponseBytes);
    // Only how many bytes came goes into an error: they may be a stray reply to another caller, whose
    // data must not reach this one.
    std::size_t received = 0;
    char buffer[65536];
    const auto failure = [&](const std::string& code) {
        return ProcessPoolException(format("Error while reading the response from a process. | pid=%d | errorCode=%s | "
                                           "received=%zu",
                                           static_cast<int>(m_pid), code.c_str(), received));
    };
    // The worker's exit is watched beside its channel: a child it left behind may hold the channel
    // open long after the worker is gone, and the caller must not wait for that child.
    bool exited = false;
    for (;;) {
        pollfd entries[4] = {{m_impl->channel.get(), POLLIN, 0},
                             {m_impl->output.get(), POLLIN, 0},
                             {exited ? -1 : m_impl->pidFd.get(), POLLIN, 0},
                             deadline.abandonEntry()};
        const int wait = deadline.left();
        const int ready = ::poll(entries, 4, exited ? 0 : wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failure("system:" + std::to_string(errno));
        }
        deadline.note(entries[3]);
        exited = exited || entries[2].revents != 0;
        if (ready == 0 && !exited) {
            continue; // the deadline is checked at the top
        }
        if (entries[1].revents != 0) {
            drainOutput(requestText, output, false);
        }
        if (entries[0].revents == 0 && !exited) {
            continue;
        }
        // Once it has exited, what it sent before is still taken; then the request has failed.
        pid_t sender = 0;
        const ssize_t n = receiveWithSender(buffer, sizeof buffer, sender);
        if (n < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && !exited)) {
                continue;
            }
            if (exited) {
                m_impl->endSeen = true;
                throw failure("exited");
            }
            throw failure("system:" + std::to_string(errno));
        }
        if (n == 0) {
            m_impl->endSeen = true;
            throw failure("eof:0"); // the worker closed its channel: it ended
        }
        if (sender != m_pid) {
            // A process the worker left behind that kept the channel: whatever it wrote is no reply.
            throw ProcessPoolException(format("Reply channel written by another process than the worker | pid=%d | "
                                              "sender=%d | received=%zu",
                                              static_cast<int>(m_pid), static_cast<int>(sender), received));
        }
        received += static_cast<std::size_t>(n);
        switch (frame.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        case ReplyFrame::Status::Incomplete:
            break;
        case ReplyFrame::Status::Malformed:
            if (frame.error() == ReplyFrame::tooLong) {
                // Told by its header, before its bytes are read: the same refusal as an unframed reply's.
                throw ProcessPoolException(format("Response of a process is too long | pid=%d | limit=%zu",
                                                  static_cast<int>(m_pid), m_options->maxResponseBytes));
            }
            throw ProcessPoolException(format("Malformed reply of a process | pid=%d | reason=%s | received=%zu",
                                              static_cast<int>(m_pid), frame.error().c_str(), received));
        case ReplyFrame::Status::Complete:
            surplus = frame.surplus() > 0;
            // What it printed before it answered is in the pipe by now.
            drainOutput(requestText, output, true);
            return frame.payload();
        }
    }
}

} // namespace Vorn::Async::ProcessPool
