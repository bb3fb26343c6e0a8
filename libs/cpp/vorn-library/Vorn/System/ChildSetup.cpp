/*
 * Prepares a freshly forked child before exec. apply() sets up the process group or session and,
 * when asked, death with the parent. It then resets the inherited signal mask and dispositions and
 * rewires descriptors 0 to 2. Finally it marks every descriptor from 3 up close-on-exec and clears
 * the flag again for keepFds, in that order, because clearing keepFds before the sweep would be
 * undone by it.
 */
#include <Vorn/System/ChildSetup.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vorn::System {

namespace {

void markAllCloseOnExec()
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11: walk up to the descriptor limit.
    rlimit limit{};
    const long max = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(limit.rlim_cur)
                         : 65536;
    for (int fd = 3; fd < max; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

void redirect(int from, int to)
{
    if (from < 0) {
        return;
    }
    // dup2 onto itself changes nothing, so an inherited close-on-exec flag is cleared by hand; a
    // real dup2 gives a copy without the flag.
    if (from == to) {
        const int flags = fcntl(to, F_GETFD);
        if (flags >= 0) {
            fcntl(to, F_SETFD, flags & ~FD_CLOEXEC);
        }
        return;
    }
    if (dup2(from, to) < 0) {
        _exit(127);
    }
}

} // namespace

void ChildSetup::apply() const noexcept
{
    if (newSession ? setsid() < 0 : newProcessGroup && setpgid(0, 0) != 0) {
        _exit(127);
    }
    if (dieWithParent) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            _exit(127);
        }
        // This is checked after prctl: if the parent died before that call, the signal never comes
        // and the child already has another parent.
        if (expectedParent != 0 && getppid() != expectedParent) {
            _exit(127);
        }
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGXFSZ}) {
        sigaction(signo, &defaults, nullptr);
    }
    redirect(stdinFd, STDIN_FILENO);
    redirect(stdoutFd, STDOUT_FILENO);
    redirect(stderrFd, STDERR_FILENO);
    markAllCloseOnExec();
    for (int fd : keepFds) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
    }
}

} // namespace Vorn::System
