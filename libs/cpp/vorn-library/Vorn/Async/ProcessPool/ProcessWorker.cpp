#include <Vorn/Async/ProcessPool/ProcessPoolException.h>
#include <Vorn/Async/ProcessPool/ProcessWorker.h>

#include <Vorn/Console/CommandLine.h>
#include <Vorn/Format.h>
#include <Vorn/Json/Object.h>
#include <Vorn/System/Job.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>
#include <Vorn/detail/UniqueFd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vorn::Async::ProcessPool {

using Vorn::detail::UniqueFd;
using Clock = std::chrono::steady_clock;

struct ProcessWorker::Impl {
    Vorn::System::Job job;
    /// The host's end of the stream socket that is the worker's standard input, output and error:
    /// a blocking receive with a time-out, and wake-ups that keep caller and worker together, where
    /// a pipe needs a poll before each read.
    UniqueFd channel;
    UniqueFd pidFd;    // readable once the worker has exited; -1 when the kernel offers none
};

ProcessWorker::ProcessWorker(const Options& options) : m_impl(std::make_unique<Impl>()), m_options(&options)
{
    start();
    m_state = Idle;
}

ProcessWorker::~ProcessWorker()
{
    kill();
    std::lock_guard lock(m_mutex);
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
    m_impl->job.create();
    request.job = &m_impl->job;
    m_pid = Vorn::System::Spawner::instance().spawn(request);
    m_impl->pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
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
    pid_t result;
    do {
        result = ::waitpid(m_pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid || (result < 0 && errno == ECHILD)) {
        m_reaped = true;
    }
    return !m_reaped;
}

void ProcessWorker::terminate()
{
    m_impl->job.close();
    if (!m_reaped && m_pid > 0) {
        Vorn::System::Spawner::waitExit(m_pid);
        m_reaped = true;
    }
}

void ProcessWorker::update()
{
    std::lock_guard lock(m_mutex);
    if (m_state == Idle) {
        if (!running()) {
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
}

void ProcessWorker::stop()
{
    std::lock_guard lock(m_mutex);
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
    std::lock_guard lock(m_mutex);
    if (m_state == KilledWhileBusy || m_state == Dead) {
        return;
    }
    terminate();
    m_state = m_state == Busy ? KilledWhileBusy : Dead;
}

void ProcessWorker::useUp()
{
    std::lock_guard lock(m_mutex);
    if (m_state == Idle || m_state == Busy) {
        m_requestCount = m_options->maxRequests;
    }
}

bool ProcessWorker::idle()
{
    std::lock_guard lock(m_mutex);
    return m_state == Idle;
}

ProcessWorker::State ProcessWorker::state()
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::string ProcessWorker::metricsJson()
{
    std::lock_guard lock(m_mutex);
    return Vorn::Json::Object()
        .add("processId", static_cast<int>(m_pid))
        .add("state", static_cast<int>(m_state))
        .add("requestCount", m_requestCount)
        .toJson();
}

std::string ProcessWorker::request(const std::string& text)
{
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw ProcessPoolException("The request text contains a line break");
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_state != Idle) {
            throw ProcessPoolException("Worker is not idle");
        }
        if (!running()) {
            terminate();
            m_state = Dead;
            throw ProcessPoolException("Worker process died");
        }
        m_state = Busy;
        ++m_requestCount;
    }
    std::string reply;
    try {
        discardStrayOutput();
        write(text + "\n");
        reply = read();
    } catch (...) {
        std::lock_guard lock(m_mutex);
        terminate();
        m_state = Dead;
        throw;
    }
    std::lock_guard lock(m_mutex);
    m_state = m_state == KilledWhileBusy ? Dead : Idle;
    return reply;
}

void ProcessWorker::discardStrayOutput()
{
    char buffer[4096];
    while (::recv(m_impl->channel.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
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

std::string ProcessWorker::read()
{
    const std::chrono::milliseconds timeout = m_options->responseTimeout;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::string reply;
    char buffer[65536];
    const auto failure = [&](const std::string& code) {
        return ProcessPoolException(format("Error while reading the response from a process. | pid=%d | errorCode=%s | "
                                           "response=%s",
                                           static_cast<int>(m_pid), code.c_str(), reply.substr(0, 256).c_str()));
    };
    const auto setReceiveTimeout = [&](std::chrono::milliseconds wait) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        timeval value{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        ::setsockopt(m_impl->channel.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    };
    setReceiveTimeout(timeout.count() > 0 ? timeout : std::chrono::milliseconds(0));
    for (;;) {
        const ssize_t n = ::recv(m_impl->channel.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                throw TimeoutException(timeout);
            }
            throw failure("system:" + std::to_string(errno));
        }
        if (n == 0) {
            throw failure("eof:0");   // the worker closed its output: it ended
        }
        const char* end = static_cast<const char*>(std::memchr(buffer, delimiter, static_cast<std::size_t>(n)));
        // Whatever the same read brought after the delimiter is dropped.
        reply.append(buffer, end != nullptr ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n));
        if (reply.size() > m_options->maxResponseBytes) {
            throw ProcessPoolException(format("Response of a process is too long | pid=%d | limit=%zu",
                                              static_cast<int>(m_pid), m_options->maxResponseBytes));
        }
        if (end != nullptr) {
            return reply;
        }
        if (timeout.count() > 0) {
            // A worker answering in pieces gets the rest of the time, not a fresh timeout per piece.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw TimeoutException(timeout);
            }
            setReceiveTimeout(left);
        }
    }
}

} // namespace Vorn::Async::ProcessPool
