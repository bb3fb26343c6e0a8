#include <Vorn/System/Job.h>
#include <Vorn/System/OrphanReaper.h>
#include <Vorn/System/Spawner.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vorn::System {

struct Job::State {
    struct Member {
        pid_t id;
        bool group;
    };
    std::mutex mutex;
    std::vector<Member> members;
};

Job::Job() = default;
Job::Job(Job&& other) noexcept = default;

Job& Job::operator=(Job&& other) noexcept
{
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Job::~Job()
{
    close();
}

void Job::create()
{
    close();
    m_state = std::make_shared<State>();
}

void Job::record(State& state, pid_t pid)
{
    // Never record our own group: killing it would kill this process.
    const pid_t ownGroup = getpgrp();
    pid_t group = getpgid(pid);
    if (group < 0) {
        throw Win32Exception::lastError();
    }
    if (group != pid && group == ownGroup && setpgid(pid, pid) == 0) {
        group = pid;
    }
    std::lock_guard lock(state.mutex);
    state.members.push_back(group == pid && group != ownGroup ? State::Member{pid, true} : State::Member{pid, false});
}

void Job::forgetReaped(State& state)
{
    std::lock_guard lock(state.mutex);
    std::erase_if(state.members, [](const State::Member& member) {
        siginfo_t info{};
        // ECHILD: no longer a child of ours, that is reaped; WNOWAIT leaves a zombie for its owner.
        if (::waitid(P_PID, static_cast<id_t>(member.id), &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD) {
            return false;
        }
        // A group outlives its leader while others are in it, and then the number stays taken.
        return !member.group || (::kill(-member.id, 0) != 0 && errno == ESRCH);
    });
}

void Job::assignProcess(pid_t pid)
{
    if (!m_state) {
        throw Win32Exception(6, "");
    }
    if (pid == getpid()) {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            throw Win32Exception::lastError();
        }
        // The descendants it adopts now are reaped; its own children stay with their owners.
        OrphanReaper::start();
        Spawner::instance().setDefaultJob(m_state);
        return;
    }
    record(*m_state, pid);
}

std::vector<pid_t> Job::release()
{
    std::vector<pid_t> ids;
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        for (const State::Member& member : m_state->members) {
            ids.push_back(member.id);
        }
    }
    m_state.reset();
    return ids;
}

void Job::close()
{
    if (!m_state) {
        return;
    }
    std::shared_ptr<State> state = std::move(m_state);
    std::lock_guard lock(state->mutex);
    for (const State::Member& member : state->members) {
        kill(member.group ? -member.id : member.id, SIGKILL);
    }
    state->members.clear();
}

} // namespace Vorn::System
