/*
 * Opens a file or runs a program detached from the caller, the way a shell "open" does. execute
 * looks the target up on PATH when it has no slash. It runs the target directly when it is an
 * executable regular file, and otherwise hands it to xdg-open. startDetached spawns the child in a
 * new session with /dev/null as its standard streams, and a reaper thread collects its exit
 * status. Failures are thrown as GenericException with a code mapped from errno.
 */
#include <Vorn/Console/CommandLine.h>
#include <Vorn/detail/WaitPid.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/System/Shell.h>
#include <Vorn/System/Spawner.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Vorn::System {

namespace {

constexpr int kNoAssociation = 31;

[[noreturn]] void fail(int code)
{
    throw GenericException(Vorn::format("Shell execute failed | error=%d", code), code);
}

int shellCode(int err)
{
    // Any errno value not listed here falls back to kNoAssociation.
    switch (err) {
    case ENOENT:
        return 2;
    case ENOTDIR:
        return 3;
    case EACCES:
    case EPERM:
        return 5;
    case ENOEXEC:
        return 11;
    default:
        return kNoAssociation;
    }
}

void startDetached(const std::string& program, const std::vector<std::string>& arguments, std::string_view directory)
{
    // The arguments are copied because posix_spawn takes pointers to non-const characters.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // Descriptors from 3 up are closed, so the child inherits none of the caller's files or pipes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string folder(directory);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These signals are reset to their default action and the mask is cleared, so signals the
    // caller ignores or blocks do not carry over to the child.
    for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) {
        sigaddset(&defaults, signo);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    OrphanReaper::Starting starting; // the reaper thread below waits for it, not the orphan reaper
    const int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    if (err == 0) {
        starting.add(pid);
    }
    // The spawn objects are destroyed before a failure is thrown, so they are released on both
    // paths.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        fail(shellCode(err));
    }
    // Detached: nobody waits for it but this small reaper, so it leaves no zombie.
    LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-reaper", [pid] {
        int status = 0;
        Vorn::detail::waitPid(pid, status, 0);
    }).detach();
}

} // namespace

void Shell::execute(std::string_view file, std::string_view parameters, std::string_view operation,
                    std::string_view directory, int /*show*/)
{
    if (!operation.empty() && operation != "open") {
        fail(kNoAssociation);
    }
    std::string target(file);
    // A bare name is looked up on PATH. When nothing is found, it is kept as given and resolved
    // from the current folder.
    if (target.find('/') == std::string::npos) {
        const std::string found = Spawner::findExecutable(target);
        if (!found.empty()) {
            target = found;
        }
    }
    struct stat info {};
    if (target.empty() || stat(target.c_str(), &info) != 0) {
        fail(target.empty() ? 2 : shellCode(errno));
    }
    // The child changes to `directory` before exec, so a relative path would be resolved from the
    // wrong folder.
    target = std::filesystem::absolute(target).native();
    if (S_ISREG(info.st_mode) && access(target.c_str(), X_OK) == 0) {
        std::vector<std::string> arguments{target};
        for (std::string& argument : Console::splitCommandLine(parameters)) {
            arguments.push_back(std::move(argument));
        }
        startDetached(target, arguments, directory);
        return;
    }
    // Anything else, such as a folder or a file that is not executable, goes to xdg-open. The
    // parameters are not passed on this path.
    const std::string opener = Spawner::findExecutable("xdg-open");
    if (opener.empty()) {
        fail(kNoAssociation);
    }
    startDetached(opener, {opener, target}, directory);
}

} // namespace Vorn::System
