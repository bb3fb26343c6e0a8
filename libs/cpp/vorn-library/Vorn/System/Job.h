#pragma once

#include <memory>
#include <sys/types.h>
#include <vector>
#include <Vorn/Export.h>

namespace Vorn::System {

/// A group of processes that is killed when the job closes: each member is a process group
/// (children spawned through the Spawner lead a group of their own), so closing the job also
/// ends what the members started, unless they left the group with setsid.
/// Assigning the process itself makes the job the default job of the Spawner and makes this
/// process the subreaper of its descendants; its children then die with it through their
/// parent-death signal, and the orphans it adopts are reaped (OrphanReaper).
class VORN_API Job {
public:
    Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    /// As close().
    ~Job();

    /// Makes a new job whose close kills its members.
    void create();
    /// Adds a process (its group when it leads one or can be made to lead one).
    void assignProcess(pid_t pid);
    /// Forgets the members and returns their ids; the job no longer kills them.
    std::vector<pid_t> release();
    /// Kills every member group with SIGKILL and forgets the job. Reaping stays with whoever
    /// started the processes.
    void close();
    bool created() const { return m_state != nullptr; }

private:
    friend class Spawner;
    struct State;
    static void record(State& state, pid_t pid);
    /// Drops the members this process reaped already (and whose group is empty), so that the
    /// list does not grow for ever and close() never kills a number the system gave out again.
    static void forgetReaped(State& state);

    std::shared_ptr<State> m_state;
};

} // namespace Vorn::System
