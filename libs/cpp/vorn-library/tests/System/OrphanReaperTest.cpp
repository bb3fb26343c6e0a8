// A child subreaper reaps the orphans it adopts, and leaves the exit status of its own children to
// whoever waits for them.
#include <Vorn/System/Job.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/System/Spawner.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

/// Waits until the children of this process are these, zombies too.
bool onlyTheseChildrenLeft(std::vector<int> own, std::chrono::seconds limit)
{
    std::sort(own.begin(), own.end());
    return Vorn::Test::waitFor(
        [&] {
            std::vector<int> children = Vorn::Test::childProcesses(::getpid());
            std::sort(children.begin(), children.end());
            return children == own;
        },
        limit);
}

// Run in a child of the test by AdoptedOrphansAreReapedAndOwnChildrenKeepTheirStatus, since it
// makes its process a subreaper: as the host does, it makes its own job the default one.
TEST(OrphanReaperTest, Helper)
{
    if (std::getenv("VORN_ORPHAN_REAPER_HELPER") == nullptr) {
        GTEST_SKIP() << "helper of AdoptedOrphansAreReapedAndOwnChildrenKeepTheirStatus";
    }
    Vorn::System::Job job;
    job.create();
    job.assignProcess(::getpid());
    // Own children that end at once and are waited for only after the orphans are gone: one of
    // the Spawner (a group of its own), one forked here (this process's group).
    Vorn::System::Spawner::Request exiting;
    exiting.argv = {"/bin/sh", "-c", "exit 7"};
    const pid_t spawned = Vorn::System::Spawner::instance().spawn(exiting);
    const pid_t forked = ::fork();
    if (forked == 0) {
        _exit(3);
    }
    // A child that leaves 300 background processes behind when it ends: they are adopted here.
    Vorn::System::Spawner::Request parent;
    parent.argv = {"/bin/sh", "-c", "i=0; while [ $i -lt 300 ]; do sleep 0.01 & i=$((i+1)); done"};
    const int parentExit = Vorn::System::Spawner::waitExit(Vorn::System::Spawner::instance().spawn(parent));
    const bool onlyOwnLeft = onlyTheseChildrenLeft({spawned, forked}, 20s);
    int status = 0;
    ::waitpid(forked, &status, 0);
    std::printf("PARENT=%d CLEARED=%d SPAWNED=%d FORKED=%d\n", parentExit, onlyOwnLeft ? 1 : 0,
                Vorn::System::Spawner::waitExit(spawned), WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    // What children left running is ended, in a session of its own too, and with what it started;
    // own children keep running.
    Vorn::System::Spawner::Request running;
    running.argv = {"/bin/sleep", "300"};
    const pid_t ownSpawned = Vorn::System::Spawner::instance().spawn(running);
    const pid_t ownForked = ::fork();
    if (ownForked == 0) {
        ::pause();
        _exit(0);
    }
    Vorn::System::Spawner::Request leaving;
    leaving.argv = {"/bin/sh", "-c", "sleep 300 & setsid sh -c 'sleep 300 & sleep 300' & sleep 0.2"};
    Vorn::System::Spawner::waitExit(Vorn::System::Spawner::instance().spawn(leaving));
    const int ended = Vorn::System::OrphanReaper::endAdopted(1s);
    const bool adoptedGone = onlyTheseChildrenLeft({ownSpawned, ownForked}, 10s);
    ::kill(ownSpawned, SIGKILL);
    ::kill(ownForked, SIGKILL);
    std::printf("ENDED=%d GONE=%d\n", ended, adoptedGone ? 1 : 0);
    std::fflush(stdout);
    _exit(0);
}

TEST(OrphanReaperTest, AdoptedOrphansAreReapedAndOwnChildrenKeepTheirStatus)
{
    const Vorn::Test::ChildResult result = Vorn::Test::runChild(
        {"/proc/self/exe", "--gtest_filter=OrphanReaperTest.Helper"}, {"VORN_ORPHAN_REAPER_HELPER=1"}, {}, 60s);
    EXPECT_NE(result.out.find("PARENT=0 CLEARED=1 SPAWNED=7 FORKED=3"), std::string::npos) << result.out << result.err;
    // the plain sleep and the session's shell, then what that shell left (one sleep or two, as the shell
    // runs its last command in place or not)
    EXPECT_TRUE(result.out.find("ENDED=3 GONE=1") != std::string::npos ||
                result.out.find("ENDED=4 GONE=1") != std::string::npos)
        << result.out << result.err;
}
