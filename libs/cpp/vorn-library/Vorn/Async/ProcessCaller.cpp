/*
 * Runs a program with stdin on /dev/null and collects what it writes to stdout and stderr through
 * pipes. It throws when the output passes ProcessCaller::maxOutputBytes, when the timeout passes,
 * or when the exit code is non-zero. run() makes the pipes and starts a Child. It then polls the
 * read ends together with the child's pidfd until the pipes close, the deadline passes, or the
 * child has gone and nothing more is read. Without a pidfd, the exit is found by polling waitpid.
 */
#include <Vorn/Async/ProcessCaller.h>

#include <Vorn/Console/CommandLine.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WaitPid.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/Job.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vorn::Async {

namespace {

using Clock = std::chrono::steady_clock;
using Vorn::detail::UniqueFd;

/// A child that closed its output is given this long to finish exiting before it counts as still
/// running: the kernel closes a process's descriptors a moment before it becomes a zombie.
constexpr std::chrono::milliseconds kExitGrace{500};
/// Without a pidfd the exit is polled at this period.
constexpr std::chrono::milliseconds kExitPollPeriod{10};

std::string timeoutText(std::chrono::seconds timeout)
{
    // Zero prints as "0ms" and any other count as whole seconds, so 30 gives "30.0s".
    return timeout.count() == 0 ? std::string("0ms") : format("%lld.0s", static_cast<long long>(timeout.count()));
}

/// The child, its group and its exit; the group is always ended and the child always reaped.
class Child {
public:
    Child(const std::vector<std::string>& argv, int outputFd, int errorFd)
    {
        UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (devNull.get() < 0) {
            throw Win32Exception::lastError();
        }
        m_job.create();
        Vorn::System::Spawner::Request request;
        request.argv = argv;
        request.stdinFd = devNull.get();
        request.stdoutFd = outputFd;
        request.stderrFd = errorFd;
        request.job = &m_job;
        m_pid = Vorn::System::Spawner::instance().spawn(request);
        // On failure the syscall gives -1, so pidFd() reports -1 and waitExit() falls back to
        // timed sleeps.
        m_pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // The job is closed before the reaping wait, so that wait is for a child whose group has
        // been ended.
        m_job.close();
        if (!m_reaped) {
            Vorn::System::Spawner::waitExit(m_pid);
        }
    }

    /// Readable once the child has exited; -1 when the kernel offers no pidfd.
    int pidFd() const { return m_pidFd.get(); }

    bool exited()
    {
        if (m_reaped) {
            return true;
        }
        int status = 0;
        if (Vorn::detail::waitPid(m_pid, status, WNOHANG) == m_pid) {
            m_reaped = true;
            // A child killed by a signal gets 128 plus the signal's number, so SIGKILL (9) gives
            // 137.
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_reaped;
    }

    /// Waits until the child has exited or the moment has come.
    bool waitExit(Clock::time_point until)
    {
        while (!exited()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            if (pidFd() >= 0) {
                // The extra millisecond makes up for left being truncated, so the poll does not
                // wake just short of until. The loop rechecks exited() either way.
                pollfd entry{pidFd(), POLLIN, 0};
                ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
            } else {
                ::usleep(static_cast<useconds_t>(std::min(left, kExitPollPeriod).count() * 1000));
            }
        }
        return true;
    }

    void kill()
    {
        // This uses the same order as the destructor, but marks the child reaped so the destructor
        // does not wait again.
        m_job.close();
        if (!m_reaped) {
            Vorn::System::Spawner::waitExit(m_pid);
            m_reaped = true;
        }
    }

    int exitCode() const { return m_exitCode; }

private:
    Vorn::System::Job m_job;
    pid_t m_pid = -1;
    UniqueFd m_pidFd;
    bool m_reaped = false;
    int m_exitCode = 0;
};

/// One pipe the child writes to, read into its text.
struct Stream {
    UniqueFd readEnd;
    std::string* text;
    bool open = true;
};

ProcessCaller::Output run(const std::vector<std::string>& argv, std::chrono::seconds timeout, bool separateErrors)
{
    ProcessCaller::Output result;
    std::vector<Stream> streams;
    std::vector<UniqueFd> writeEnds;
    for (std::string* text : {&result.output, &result.errors}) {
        // Without separateErrors only one pipe is made, so front() and back() below are the same
        // write end and stderr joins stdout in result.output.
        if (text == &result.errors && !separateErrors) {
            break;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw Win32Exception::lastError();
        }
        streams.push_back(Stream{UniqueFd(fds[0]), text});
        writeEnds.emplace_back(fds[1]);
    }
    Child child(argv, writeEnds.front().get(), writeEnds.back().get());
    // The parent closes its write ends: a read end reports end of file only once no process holds
    // a write end, so keeping them open would stop the streams from ever closing.
    writeEnds.clear();

    const Clock::time_point deadline = Clock::now() + timeout;
    const auto anyOpen = [&streams] {
        return std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.open; });
    };
    std::size_t total = 0;
    bool tooLong = false;
    char buffer[65536];
    while (anyOpen() && !tooLong) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        // Once the child has gone, only what is already in the pipes is read: a process it started
        // may hold them open for ever.
        const bool childGone = child.pidFd() >= 0 && child.exited();
        // entries[i] matches polled[i] for the streams. The pidfd, when polled, is appended after
        // them only to wake the poll when the child exits.
        std::vector<pollfd> entries;
        std::vector<Stream*> polled;
        for (Stream& stream : streams) {
            if (stream.open) {
                entries.push_back(pollfd{stream.readEnd.get(), POLLIN, 0});
                polled.push_back(&stream);
            }
        }
        if (!childGone && child.pidFd() >= 0) {
            entries.push_back(pollfd{child.pidFd(), POLLIN, 0});
        }
        // Once the child is gone the poll does not block, so it only drains what is buffered.
        // Before that, the wait is capped at one second so the deadline is rechecked.
        const int wait = childGone ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
        const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), wait);
        // On EINTR, ready is negative, so the read loop below is skipped and the next pass
        // retries.
        if (ready < 0 && errno != EINTR) {
            throw Win32Exception::lastError();
        }
        bool readSomething = false;
        for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe yields the 0 that marks it
            // closed.
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::read(polled[i]->readEnd.get(), buffer, sizeof buffer);
            if (n > 0) {
                polled[i]->text->append(buffer, static_cast<size_t>(n));
                total += static_cast<size_t>(n);
                tooLong = total > ProcessCaller::maxOutputBytes;
                readSomething = true;
            } else if (n == 0) {
                polled[i]->open = false;
                readSomething = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw Win32Exception::lastError();
            }
        }
        // The child is gone and a pass read nothing, so the buffered output has all been taken.
        // Pipes held open by its descendants are left.
        if (childGone && !readSomething) {
            break;
        }
    }
    if (tooLong) {
        child.kill();
        throw GenericException(format("Process output is too long | limit=%zu", ProcessCaller::maxOutputBytes));
    }
    // If a pipe is still open, the loop ended at the deadline or after the child was gone, so the
    // exit is checked only once, now. Otherwise the child gets up to kExitGrace, never past the
    // deadline: with a 10 s timeout and pipes closed at 2 s, the exit is awaited until 2.5 s.
    const Clock::time_point exitBy = anyOpen() ? Clock::now() : std::min(deadline, Clock::now() + kExitGrace);
    if (!child.waitExit(exitBy)) {
        child.kill();
        throw GenericException(format("Process did not finish in %s", timeoutText(timeout).c_str()));
    }
    if (child.exitCode() != 0) {
        // The message shows at most the first 256 characters of the output followed by the errors.
        const std::string shown = (result.output + result.errors).substr(0, 256);
        throw GenericException(format("Process returned with non-zero exit code. | exitCode=%d | output=%s",
                                      child.exitCode(), shown.c_str()));
    }
    return result;
}

std::vector<std::string> argvOf(const std::string& executable, const std::string& arguments)
{
    std::vector<std::string> argv{executable};
    // The executable becomes argv[0]; the argument string is split by splitCommandLine.
    for (std::string& argument : Vorn::Console::splitCommandLine(arguments)) {
        argv.push_back(std::move(argument));
    }
    return argv;
}

} // namespace

std::string ProcessCaller::call(const std::string& executable, const std::string& arguments,
                                std::chrono::seconds timeout)
{
    return run(argvOf(executable, arguments), timeout, false).output;
}

ProcessCaller::Output ProcessCaller::callSeparated(const std::string& executable, const std::string& arguments,
                                                   std::chrono::seconds timeout)
{
    return run(argvOf(executable, arguments), timeout, true);
}

std::string ProcessCaller::call(const std::string& executable, const std::vector<std::string>& arguments,
                                std::chrono::seconds timeout)
{
    // The argument list is passed as it is, without splitting.
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, timeout, false).output;
}

} // namespace Vorn::Async
