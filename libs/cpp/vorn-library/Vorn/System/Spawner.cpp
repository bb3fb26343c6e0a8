/*
 * Starts child processes on one detached thread that runs queued work in order. spawn finds the
 * program in the caller's thread, then hands fork and exec to that thread through call, which
 * posts a packaged task and blocks until it yields a pid or an exception. Argv, environment and
 * ChildSetup are all built before fork; a close-on-exec pipe carries an exec failure's errno back
 * to the parent. The new pid goes into the request's job or else the default job. waitExit reaps a
 * child and lets the default job drop reaped entries. Impl's mutex guards the queue and default
 * job shared by callers and the thread.
 */
#include <Vorn/detail/WaitPid.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/ChildSetup.h>
#include <Vorn/System/Environment.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's environment block, copied by buildEnvironment as the base of every child's
// environment.
extern char** environ;

namespace Vorn::System {

struct Spawner::Impl {
    std::mutex mutex; // guards queue and defaultJob
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::shared_ptr<Job::State> defaultJob;
    std::thread thread;

    // Never returns: the thread is detached and the Spawner never destroyed. Each job runs outside
    // the lock, so post and setDefaultJob are not held up while a child is forked.
    void run()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wakeups and work posted before the wait began.
                wake.wait(lock, [this] { return !queue.empty(); });
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
    }
};

namespace {

// Example: environ holds HOME=/root and PATH=/bin; the override "PATH=/usr/bin" gives the name
// "PATH=", which removes "PATH=/bin" and appends the override, giving HOME=/root, PATH=/usr/bin.
// Because the name keeps its '=', "PATH=" does not remove a "PATHX=" entry.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& item : overrides) {
        const std::string name = item.substr(0, item.find('=') + 1);
        std::erase_if(result, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        result.push_back(item);
    }
    return result;
}

// Pointers into each string's buffer plus the null terminator that execve needs; `texts` must stay
// alive and unchanged while they are used.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

bool isExecutableFile(const std::string& path)
{
    // A folder passes the access check too; execve refuses it, so the search goes on past it as
    // the shell's does.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

Spawner::Spawner() : m_impl(std::make_unique<Impl>())
{
    m_impl->thread =
        LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-spawner", [impl = m_impl.get()] { impl->run(); });
    m_impl->thread.detach();
}

Spawner& Spawner::instance()
{
    // Never destroyed: the thread lives as long as the process, so children's parent-death
    // signals fire only when the process ends.
    static Spawner* spawner = new Spawner();
    return *spawner;
}

void Spawner::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->queue.push_back(std::move(work));
    }
    // Notified after the lock is released, so the woken thread does not block on the mutex at
    // once.
    m_impl->wake.notify_one();
}

void Spawner::setDefaultJob(std::shared_ptr<Job::State> state)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->defaultJob = std::move(state);
}

// An empty PATH field means the current folder. Example: PATH "/bin:" tries "/bin/x", then "./x"
// for the empty field after the trailing ':', because the loop runs while start <= size. The first
// executable regular file found is returned.
std::string Spawner::findExecutable(const std::string& program)
{
    if (program.empty()) {
        return {};
    }
    if (program.find('/') != std::string::npos) {
        return isExecutableFile(program) ? program : std::string();
    }
    std::string path = Environment::get("PATH");
    if (path.empty()) {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string folder = end > start ? path.substr(start, end - start) : std::string(".");
        const std::string candidate = folder + "/" + program;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

pid_t Spawner::spawn(const Request& request)
{
    const std::string program = request.argv.empty() ? std::string() : findExecutable(request.argv[0]);
    if (program.empty()) {
        throw GenericException(
            Vorn::format("Executable not found | path=%s", request.argv.empty() ? "" : request.argv[0].c_str()));
    }
    // The caller blocks here until the spawner thread returns the pid or the exception is
    // rethrown.
    return call([&]() -> pid_t {
        // Everything the child touches is prepared here: it may not allocate after fork.
        std::vector<std::string> argvTexts = request.argv;
        std::vector<std::string> envTexts = buildEnvironment(request.environment);
        std::vector<char*> argv = pointers(argvTexts);
        std::vector<char*> envp = pointers(envTexts);
        ChildSetup setup;
        setup.expectedParent = getpid();
        setup.stdinFd = request.stdinFd;
        setup.stdoutFd = request.stdoutFd;
        setup.stderrFd = request.stderrFd;
        setup.keepFds = request.keepFds;
        setup.newSession = request.newSession;
        const char* folder = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

        int errorPipe[2];
        // Close-on-exec: a successful exec closes the child's write end, so the parent reads end
        // of file; a failure sends the child's errno instead.
        if (pipe2(errorPipe, O_CLOEXEC) != 0) {
            throw Win32Exception::lastError();
        }
        // Its exit status is its owner's, never the orphan reaper's.
        OrphanReaper::Starting starting;
        const pid_t pid = fork();
        if (pid == 0) {
            // When chdir fails, exec is skipped and chdir's errno is reported through the pipe.
            setup.apply();
            if (folder == nullptr || chdir(folder) == 0) {
                execve(program.c_str(), argv.data(), envp.data());
            }
            const int err = errno;
            [[maybe_unused]] ssize_t ignored = ::write(errorPipe[1], &err, sizeof err);
            // _exit skips the atexit handlers and stdio buffers copied from the parent.
            _exit(127);
        }
        // errno is saved at once, since starting.add and close may overwrite it before the throw.
        const int forkErr = errno;
        if (pid > 0) {
            starting.add(pid);
        }
        // The parent closes its write end, or the read below would never see end of file.
        close(errorPipe[1]);
        if (pid < 0) {
            close(errorPipe[0]);
            throw Win32Exception::fromErrno(forkErr);
        }
        int childErr = 0;
        ssize_t got;
        // Retries on EINTR. Reading four bytes means exec failed; reading zero means it succeeded.
        do {
            got = ::read(errorPipe[0], &childErr, sizeof childErr);
        } while (got < 0 && errno == EINTR);
        close(errorPipe[0]);
        if (got == static_cast<ssize_t>(sizeof childErr)) {
            // Reaps the failed child (exit 127) before throwing, so no zombie remains.
            waitExit(pid);
            throw Win32Exception::fromErrno(childErr, Vorn::format("Can not start process | path=%s", program.c_str()));
        }
        std::shared_ptr<Job::State> defaultJob;
        {
            std::lock_guard lock(m_impl->mutex);
            defaultJob = m_impl->defaultJob;
        }
        // An explicit job wins. The default job is copied under the lock above and used outside
        // it; reaped pids are dropped before the new one is recorded.
        if (request.job != nullptr) {
            request.job->assignProcess(pid);
        } else if (defaultJob) {
            Job::forgetReaped(*defaultJob);
            Job::record(*defaultJob, pid);
        }
        return pid;
    });
}

// Blocks until the child ends. Example: exit(3) gives 3; death by signal 9 gives 128 + 9 = 137.
int Spawner::waitExit(pid_t pid)
{
    int status = 0;
    if (Vorn::detail::waitPid(pid, status, 0) < 0) {
        throw Win32Exception::lastError();
    }
    std::shared_ptr<Job::State> defaultJob;
    {
        std::lock_guard lock(instance().m_impl->mutex);
        defaultJob = instance().m_impl->defaultJob;
    }
    if (defaultJob) {
        Job::forgetReaped(*defaultJob);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace Vorn::System
