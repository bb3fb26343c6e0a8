/*
 * Exercises process handling on Linux through the library's Job, Spawner, Shell, AttributeList and
 * RuntimeDir types, using real child processes. Children are started with
 * Spawner::instance().spawn from a Request and reaped with Spawner::waitExit, which reports a
 * death by signal as 128 plus the signal number. A Job groups spawned processes so that closing or
 * destroying it kills them, while release hands them back alive. isGone reads /proc to tell when a
 * process that is not our child has ended, and Pipe gives each test a close-on-exec pipe for a
 * child's output. Two tests rerun this binary as a child so that process-wide state stays out of
 * the main test process.
 */
#include <Vorn/Exception.h>
#include <Vorn/System/AttributeList.h>
#include <Vorn/System/Job.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/System/Shell.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Vorn::System;
using Vorn::Test::TempDir;
using Vorn::Test::waitFor;
namespace fs = std::filesystem;

namespace {

/// True when the process is gone or only a zombie is left of it.
bool isGone(pid_t pid)
{
    // Once a process is fully reaped its stat file no longer opens, so a failed read counts as
    // gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state letter sits one space after the ')' that closes the command name; searching from
    // the end keeps a name holding ')' or spaces from shifting it. Example: in "42 (a) b) Z 1" the
    // last ')' is at index 8, so index 10 holds 'Z'.
    const size_t close = line.rfind(')');
    // A line with no ')' or too short to hold the state letter counts as still running.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Owns both ends of a pipe made with O_CLOEXEC, so a child only sees an end that the spawner is
// told to pass on; the destructor closes both ends.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        closeWrite();
        close(fds[0]);
    }
    // Closes the parent's write end once the child holds its copy, so reads reach end of file when
    // the child exits; -1 marks it closed so the destructor does not close it twice.
    void closeWrite()
    {
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
    // Reads until end of file or an error, so it blocks until every writer, children included, has
    // closed the write end.
    std::string readAll()
    {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int fds[2] = {-1, -1};
};

} // namespace

TEST(ProcessTest, ClosingAJobKillsItsProcessesAndTheirChildren)
{
    Pipe out;
    Job job;
    job.create();
    Spawner::Request request;
    // The shell starts a grandchild in the same group and reports its pid.
    request.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
    request.stdoutFd = out.fds[1];
    request.job = &job;
    const pid_t child = Spawner::instance().spawn(request);
    // Without this, the read below would never see end of file if the shell died before printing.
    out.closeWrite();
    std::string line;
    char c;
    // Reads one byte at a time up to the first newline, which ends the grandchild pid echoed from
    // $!; the shell itself stays in wait.
    while (read(out.fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const pid_t grandchild = std::stoi(line);
    // The spawned child leads its own process group, with its pid as the group id.
    EXPECT_EQ(getpgid(child), child);
    EXPECT_FALSE(isGone(grandchild));

    job.close();
    // Closing the job kills the child with SIGKILL, so waitExit yields 128 + 9 = 137.
    EXPECT_EQ(Spawner::waitExit(child), 128 + SIGKILL);
    // The grandchild is not this process's child, so it cannot be waited for and is polled through
    // /proc instead.
    EXPECT_TRUE(waitFor([&] { return isGone(grandchild); }));
}

TEST(ProcessTest, DestroyedJobKillsAndReleasedJobDoesNot)
{
    Spawner::Request request;
    request.argv = {"sleep", "300"};
    pid_t killed = 0;
    {
        Job job;
        job.create();
        request.job = &job;
        // The job leaves scope right after the spawn; its destructor kills the child.
        killed = Spawner::instance().spawn(request);
    }
    EXPECT_EQ(Spawner::waitExit(killed), 128 + SIGKILL);

    pid_t survivor = 0;
    {
        Job job;
        job.create();
        request.job = &job;
        survivor = Spawner::instance().spawn(request);
        // release returns the pids the job held, here only the survivor, and leaves the job
        // uncreated so its destructor kills nothing.
        EXPECT_EQ(job.release(), std::vector<pid_t>{survivor});
        EXPECT_FALSE(job.created());
    }
    // Signal 0 only checks that the process still exists.
    EXPECT_EQ(kill(survivor, 0), 0);
    kill(survivor, SIGTERM);
    EXPECT_EQ(Spawner::waitExit(survivor), 128 + SIGTERM);

    Job empty;
    // A job that was never created refuses assignProcess with a Win32Exception.
    EXPECT_THROW(empty.assignProcess(survivor), Vorn::Win32Exception);
}

TEST(ProcessTest, SpawnedChildGetsEnvironmentFolderAndOnlyListedDescriptors)
{
    TempDir dir;
    Pipe out;
    Pipe kept;
    Pipe notKept;
    Spawner::Request request;
    // The script prints the variable, the working folder, and then its open descriptor numbers on
    // one line, each followed by a space, with no final newline.
    request.argv = {"/bin/sh", "-c", "echo $VORN_SPAWN_VALUE; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '"};
    request.environment = {"VORN_SPAWN_VALUE=from-request"};
    request.workingDirectory = dir.path().string();
    request.stdoutFd = out.fds[1];
    request.keepFds = {kept.fds[0]};
    const pid_t child = Spawner::instance().spawn(request);
    out.closeWrite();
    const std::string output = out.readAll();
    EXPECT_EQ(Spawner::waitExit(child), 0);
    EXPECT_NE(output.find("from-request\n" + dir.path().string() + "\n"), std::string::npos) << output;
    // The descriptor list is the text after the last newline; it starts with 0, so every later
    // number has a space on both sides.
    const std::string fds = output.substr(output.rfind('\n') + 1);
    EXPECT_NE(fds.find(" " + std::to_string(kept.fds[0]) + " "), std::string::npos) << fds;
    // notKept's read end is close-on-exec and not listed in keepFds, so it must not appear in the
    // child.
    EXPECT_EQ(fds.find(" " + std::to_string(notKept.fds[0]) + " "), std::string::npos) << fds;
}

TEST(ProcessTest, ChildrenDieWithTheProcess)
{
    // The helper spawns a long sleep and ends without waiting for it.
    const Vorn::Test::ChildResult result = Vorn::Test::runChild({Vorn::Test::fixtureProgram("vorn_orphan_helper")});
    const size_t at = result.out.find("ORPHAN_PID=");
    ASSERT_NE(at, std::string::npos) << result.out << result.err;
    // 11 is the length of "ORPHAN_PID=", so stoi starts at the digits and stops at the newline
    // after them.
    const pid_t orphan = std::stoi(result.out.substr(at + 11));
    EXPECT_TRUE(waitFor([&] { return isGone(orphan); }));
}

// Run in a child of the test by DefaultJobForgetsReapedChildren: makes the process's own job the
// default, spawns children that end and are reaped, and reports who the job still holds.
TEST(ProcessTest, DefaultJobHelper)
{
    // Only the parent test sets this variable, so an ordinary run skips the helper and this
    // process is never put in a job of its own.
    if (std::getenv("VORN_DEFAULT_JOB_HELPER") == nullptr) {
        GTEST_SKIP() << "helper of DefaultJobForgetsReapedChildren";
    }
    Job job;
    job.create();
    job.assignProcess(getpid());
    Spawner::Request request;
    request.argv = {"/bin/true"};
    for (int i = 0; i < 3; ++i) {
        Spawner::waitExit(Spawner::instance().spawn(request));
    }
    // Reaped by someone other than the spawner.
    const pid_t other = Spawner::instance().spawn(request);
    int status = 0;
    waitpid(other, &status, 0);
    request.argv = {"sleep", "300"};
    const pid_t live = Spawner::instance().spawn(request);
    const std::vector<pid_t> members = job.release();
    // Prints how many members the job held and whether the only one is the live sleep; the parent
    // test looks for "MEMBERS=1 LIVE=1".
    std::printf("MEMBERS=%zu LIVE=%d\n", members.size(), members.size() == 1 && members[0] == live ? 1 : 0);
    std::fflush(stdout);
    kill(live, SIGKILL);
    Spawner::waitExit(live);
    // _exit ends the child at once with status 0 and skips the rest of the gtest run; the flush
    // above is needed because _exit does not flush stdio.
    _exit(0);
}

TEST(ProcessTest, DefaultJobForgetsReapedChildren)
{
    // /proc/self/exe reruns this test binary, filtered to the helper and given the variable that
    // keeps it from skipping.
    const Vorn::Test::ChildResult result = Vorn::Test::runChild(
        {"/proc/self/exe", "--gtest_filter=ProcessTest.DefaultJobHelper"}, {"VORN_DEFAULT_JOB_HELPER=1"});
    EXPECT_NE(result.out.find("MEMBERS=1 LIVE=1"), std::string::npos) << result.out << result.err;
}

TEST(ProcessTest, SpawnFailures)
{
    Spawner::Request request;
    request.argv = {"vorn-no-such-program"};
    try {
        // A missing program makes spawn throw a GenericException whose message carries the name as
        // given.
        Spawner::instance().spawn(request);
        FAIL();
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Executable not found | path=vorn-no-such-program");
    }
    request.argv = {"/bin/true"};
    request.workingDirectory = "/vorn/no/such/folder";
    // A missing working folder surfaces as a Win32Exception instead.
    EXPECT_THROW(Spawner::instance().spawn(request), Vorn::Win32Exception);

    // An AttributeList refuses an empty descriptor list.
    EXPECT_THROW(AttributeList(std::vector<int>{}), Vorn::GenericException);
    std::vector<int> fds{5, 6};
    AttributeList list(fds);
    // Clearing the source after construction shows the list keeps its own copy of the descriptors.
    fds.clear();
    EXPECT_EQ(list.get(), (std::vector<int>{5, 6}));
}

TEST(ProcessTest, SpawnerRunsWorkOnItsOwnThread)
{
    // call runs the lambda on the spawner's thread and returns its result to the caller.
    const std::string name = Spawner::instance().call([] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    });
    EXPECT_EQ(name, "vorn-spawner");
    // An exception thrown inside the work reaches the caller of call.
    EXPECT_THROW(Spawner::instance().call([]() -> int { throw Vorn::GenericException("inner"); }),
                 Vorn::GenericException);
}

TEST(ProcessTest, ShellStartsProgramsWithoutAShell)
{
    TempDir dir;
    // The parameters become argv elements; the ';' never reaches a shell.
    Shell::execute("/usr/bin/touch", "\"" + (dir / "a b").string() + "\" \"x;touch injected\"", "", dir.path().string(),
                   1);
    // The program may still be running when execute returns, so the files are polled for.
    EXPECT_TRUE(waitFor([&] { return fs::exists(dir / "a b") && fs::exists(dir / "x;touch injected"); }));
    EXPECT_FALSE(fs::exists(dir / "injected"));

    struct Case {
        const char* file;
        const char* verb;
        int code;
    };
    // Each case pairs a file and verb with the error code expected, which the message repeats
    // after "error=".
    for (const Case& c :
         {Case{"/vorn/no/such/file", "", 2}, Case{"/bin/true", "print", 31}, Case{"/bin/true", "runas", 31}}) {
        SCOPED_TRACE(c.file + std::string(" ") + c.verb);
        try {
            Shell::execute(c.file, "", c.verb, "", 1);
            FAIL();
        } catch (const Vorn::GenericException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), "Shell execute failed | error=" + std::to_string(c.code));
        }
    }
}

TEST(ProcessTest, LockFolderMayBeChosen)
{
    // Test runs keep their lock files in a private folder of their own.
    TempDir dir;
    const std::string chosen = (dir / "locks").string();
    const char* before = std::getenv("VORN_LOCK_DIR");
    // Keeps any earlier setting so it can be put back at the end.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("VORN_LOCK_DIR", chosen.c_str(), 1);
    // locks() returns the folder named by VORN_LOCK_DIR and creates it with owner-only mode 0700.
    EXPECT_EQ(RuntimeDir::locks(), chosen);
    struct stat info {};
    ASSERT_EQ(stat(chosen.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An empty saved value means the variable was unset or empty before, so it is removed again.
    if (saved.empty()) {
        ::unsetenv("VORN_LOCK_DIR");
    } else {
        ::setenv("VORN_LOCK_DIR", saved.c_str(), 1);
    }
}

TEST(ProcessTest, RuntimeFoldersArePrivate)
{
    TempDir dir;
    // privateFolder creates the relative path below the base with mode 0700 and returns its full
    // path.
    const std::string made = RuntimeDir::privateFolder(dir.path().string(), "vorn/pipe");
    EXPECT_EQ(made, (dir / "vorn" / "pipe").string());
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second call on the existing folder returns the same path rather than failing.
    EXPECT_EQ(RuntimeDir::privateFolder(dir.path().string(), "vorn/pipe"), made);

    fs::create_directory(dir / "open");
    // owner_all plus group_read gives mode 0740, which is more than owner-only.
    fs::permissions(dir / "open", fs::perms::owner_all | fs::perms::group_read);
    // The link points at a private folder, so refusing it shows the link itself is checked, not
    // its target.
    fs::create_directory_symlink(dir / "vorn", dir / "link");
    for (const char* bad : {"open", "link"}) {
        SCOPED_TRACE(bad);
        try {
            RuntimeDir::privateFolder(dir.path().string(), bad);
            FAIL();
        } catch (const Vorn::Win32Exception& e) {
            // Both the open folder and the link fail with code 5.
            EXPECT_EQ(e.code(), 5);
        }
    }
    // A relative path that climbs out of the base is refused as well.
    EXPECT_THROW(RuntimeDir::privateFolder(dir.path().string(), "../escape"), Vorn::Win32Exception);
}

TEST(ProcessTest, LockFolderIsNeverInTheSharedLockFolder)
{
    // A folder any local user may create first (/run/lock/vorn) must play no part.
    EXPECT_EQ(RuntimeDir::locks().rfind("/run/lock", 0), std::string::npos) << RuntimeDir::locks();
    if (geteuid() != 0) {
        GTEST_SKIP() << "root's lock folder is chosen only with euid 0";
    }
    TempDir run;
    fs::create_directories(run / "lock" / "vorn");
    // fs::perms::all makes run/lock mode 0777, as a shared lock folder would be, with a planted
    // vorn folder inside it.
    fs::permissions(run / "lock", fs::perms::all);
    const std::string made = RuntimeDir::locks(run.path().string());
    // The result lies under vorn/lock below the given root, away from the planted lock/vorn.
    EXPECT_EQ(made, (run / "vorn" / "lock").string());
    struct stat info {};
    // lstat does not follow a symlink, so a link planted at this path could not pass as a 0700
    // folder.
    ASSERT_EQ(lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
