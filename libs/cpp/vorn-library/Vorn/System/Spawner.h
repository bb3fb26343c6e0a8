#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>
#include <Vorn/Export.h>
#include <Vorn/System/Job.h>

namespace Vorn::System {

/// Starts child processes from one long-lived thread, "vorn-spawner". A child's parent-death
/// signal fires when the thread that forked it ends, so no child is forked by a pool thread
/// that may end after its idle time. Children start from argv arrays, never through a shell,
/// with ChildSetup applied. Thread-safe. A process forked without exec does not inherit the
/// thread and must not use the Spawner.
class VORN_API Spawner {
public:
    struct Request {
        /// argv[0] without '/' is searched in PATH (for an executable file: a folder of that name is
        /// passed over, as the shell passes it over).
        std::vector<std::string> argv;
        /// "NAME=value" entries that override or add to a copy of this process's environment.
        std::vector<std::string> environment;
        std::string workingDirectory;
        int stdinFd = -1; ///< -1: inherited as it is
        int stdoutFd = -1;
        int stderrFd = -1;
        /// Descriptors the child keeps besides the standard three.
        std::vector<int> keepFds;
        /// The job the child joins; without one it joins the default job, if any.
        Job* job = nullptr;
        /// A session of its own instead of only a process group of its own (ChildSetup::newSession).
        bool newSession = false;
    };

    static Spawner& instance();

    /// Starts the child and returns its pid. A missing program throws GenericException
    /// "Executable not found | path=%s"; a failed exec throws Win32Exception.
    pid_t spawn(const Request& request);

    /// Runs `fn` on the spawner thread and returns its result (or its exception): for process
    /// libraries that fork themselves, with ChildSetup as their exec-setup step.
    template <class F> auto call(F fn) -> std::invoke_result_t<F>
    {
        using Result = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    /// Waits for a child; its exit code, or 128 + N after death by signal N.
    static int waitExit(pid_t pid);
    /// The program path spawn would run for argv[0], or empty when none is found.
    static std::string findExecutable(const std::string& program);

private:
    friend class Job;
    struct Impl;
    Spawner();
    void post(std::function<void()> work);
    void setDefaultJob(std::shared_ptr<Job::State> state);

    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::System
