#include <Vorn/detail/ProcChildren.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/System/LibraryThread.h>
#include <Vorn/System/OrphanReaper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Vorn::System {

namespace {

using namespace std::chrono_literals;

/// What /proc/<pid>/stat says about a child that matters here.
struct ChildProcStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    uint64_t startTime = 0; ///< clock ticks after boot: a process number reused later has another
};

/// The whole of a small /proc file, or empty when it cannot be read.
std::string readSmallProcFile(const std::string& path)
{
    const Vorn::detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<ChildProcStat> readChildProcStat(pid_t pid)
{
    const std::string text = readSmallProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything, blanks and parentheses too: the fields follow the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return std::nullopt;
    }
    ChildProcStat stat;
    stat.state = text[close + 2];
    const char* field = text.c_str() + close + 3;
    // Fields 4 (parent), 5 (process group) and 22 (start time), counting the pid as field 1.
    for (int number = 4; number <= 22; ++number) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(field, &end, 10);
        if (end == field) {
            return std::nullopt;
        }
        if (number == 4) {
            stat.parent = static_cast<pid_t>(value);
        } else if (number == 5) {
            stat.group = static_cast<pid_t>(value);
        } else if (number == 22) {
            stat.startTime = value;
        }
        field = end;
    }
    return stat;
}

class AdoptedChildReaper {
public:
    void starting()
    {
        m_starting.fetch_add(1);
        m_generation.fetch_add(1);
    }
    void started()
    {
        m_generation.fetch_add(1);
        m_starting.fetch_sub(1);
    }

    void add(pid_t pid)
    {
        const std::optional<ChildProcStat> stat = readChildProcStat(pid);
        std::vector<std::pair<pid_t, uint64_t>> entries;
        {
            std::lock_guard lock(m_mutex);
            // 0: the start time could not be read; the number is then own whoever has it.
            m_own[pid] = stat ? stat->startTime : 0;
            ++m_starts;
            if (m_own.size() >= m_pruneAt) {
                entries.assign(m_own.begin(), m_own.end());
                m_pruneAt = std::max<size_t>(64, 2 * m_own.size());
            }
        }
        m_childStarted.notify_all();
        prune(entries);
    }

    void run()
    {
        const pid_t self = ::getpid();
        const pid_t ownGroup = ::getpgrp();
        auto pause = 50ms;
        for (;;) {
            siginfo_t info{};
            // Sleeps until a child has ended, and leaves it to be reaped.
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
                if (errno == ECHILD) {
                    // No child at all: an orphan can only come from a child started later.
                    std::unique_lock lock(m_mutex);
                    const uint64_t seen = m_starts;
                    m_childStarted.wait_for(lock, 5s, [&] { return m_starts != seen; });
                }
                continue;
            }
            // The child that ended is most often an orphan; else the others are looked through.
            std::vector<pid_t> candidates{info.si_pid};
            if (reapRound(candidates, self, ownGroup) > 0) {
                pause = 50ms;
                continue;
            }
            candidates = Vorn::detail::processChildren("/proc/self");
            if (reapRound(candidates, self, ownGroup) > 0) {
                pause = 50ms;
                continue;
            }
            // Only own children wait for their owners to reap them: look again later.
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
        }
    }

    int endAdopted(std::chrono::milliseconds limit)
    {
        const pid_t self = ::getpid();
        const pid_t ownGroup = ::getpgrp();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int ended = 0;
        // Each one killed hands its own children to this process: rounds until a round finds none.
        for (;;) {
            // A child started meanwhile may be listed before it is known as own: not that round.
            const uint64_t generation = m_generation.load();
            if (m_starting.load() != 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return ended;
                }
                std::this_thread::sleep_for(10ms);
                continue;
            }
            std::vector<Vorn::detail::UniqueFd> adopted;
            for (const pid_t pid : Vorn::detail::processChildren("/proc/self")) {
                // The pidfd pins the process: the checks below are about the one the signal reaches.
                Vorn::detail::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                const std::optional<ChildProcStat> stat = readChildProcStat(pid);
                if (pidFd.get() < 0 || !stat || stat->state == 'Z' || stat->parent != self || stat->group == ownGroup ||
                    isOwn(pid, stat->startTime)) {
                    continue;
                }
                adopted.push_back(std::move(pidFd));
            }
            if (m_starting.load() != 0 || m_generation.load() != generation) {
                continue;
            }
            std::vector<Vorn::detail::UniqueFd> killed;
            for (Vorn::detail::UniqueFd& pidFd : adopted) {
                if (::syscall(SYS_pidfd_send_signal, pidFd.get(), SIGKILL, nullptr, 0) == 0) {
                    killed.push_back(std::move(pidFd));
                }
            }
            if (killed.empty()) {
                return ended;
            }
            ended += static_cast<int>(killed.size());
            // Readable once it has exited, and its children are handed on by then.
            for (const Vorn::detail::UniqueFd& pidFd : killed) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                pollfd entry{pidFd.get(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                    return ended;
                }
            }
        }
    }

    bool isOwn(pid_t pid, uint64_t startTime)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_own.find(pid);
        return found != m_own.end() && (found->second == 0 || found->second == startTime);
    }

private:
    /// Reaps the orphans among the candidates; how many.
    int reapRound(const std::vector<pid_t>& candidates, pid_t self, pid_t ownGroup)
    {
        // A child started meanwhile may be among the candidates before it is known as own.
        const uint64_t generation = m_generation.load();
        if (m_starting.load() != 0) {
            return 0;
        }
        std::vector<pid_t> orphans;
        for (const pid_t pid : candidates) {
            const std::optional<ChildProcStat> stat = readChildProcStat(pid);
            if (stat && stat->state == 'Z' && stat->parent == self && stat->group != ownGroup &&
                !isOwn(pid, stat->startTime)) {
                orphans.push_back(pid);
            }
        }
        if (orphans.empty() || m_starting.load() != 0 || m_generation.load() != generation) {
            return 0;
        }
        // A zombie keeps its number until it is reaped, so none of them can have become own meanwhile.
        int reaped = 0;
        for (const pid_t pid : orphans) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
                ++reaped;
            }
        }
        return reaped;
    }

    /// Forgets the own children that are no longer children of this process.
    void prune(const std::vector<std::pair<pid_t, uint64_t>>& entries)
    {
        std::vector<std::pair<pid_t, uint64_t>> gone;
        for (const auto& [pid, startTime] : entries) {
            const std::optional<ChildProcStat> stat = readChildProcStat(pid);
            if (!stat || stat->parent != ::getpid() || (startTime != 0 && stat->startTime != startTime)) {
                gone.emplace_back(pid, startTime);
            }
        }
        std::lock_guard lock(m_mutex);
        for (const auto& [pid, startTime] : gone) {
            const auto found = m_own.find(pid);
            if (found != m_own.end() && found->second == startTime) {
                m_own.erase(found);
            }
        }
    }

    std::atomic<int> m_starting{0};        // starts under way
    std::atomic<uint64_t> m_generation{0}; // moves at each start's beginning and end
    std::mutex m_mutex;                    // guards m_own, m_pruneAt and m_starts
    std::condition_variable m_childStarted;
    std::unordered_map<pid_t, uint64_t> m_own; // own child -> its start time
    size_t m_pruneAt = 64;
    uint64_t m_starts = 0;
};

AdoptedChildReaper& adoptedChildReaper()
{
    // Never destroyed: its thread lives as long as the process.
    static AdoptedChildReaper* instance = new AdoptedChildReaper();
    return *instance;
}

} // namespace

OrphanReaper::Starting::Starting()
{
    adoptedChildReaper().starting();
}

OrphanReaper::Starting::~Starting()
{
    adoptedChildReaper().started();
}

void OrphanReaper::Starting::add(pid_t pid)
{
    adoptedChildReaper().add(pid);
}

bool OrphanReaper::isStarted(pid_t pid)
{
    const std::optional<ChildProcStat> stat = readChildProcStat(pid);
    return stat && adoptedChildReaper().isOwn(pid, stat->startTime);
}

int OrphanReaper::endAdopted(std::chrono::milliseconds limit)
{
    return adoptedChildReaper().endAdopted(limit);
}

void OrphanReaper::start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        LibraryThread::start(Vorn::Platform::Caller::unknown(), "vorn-orphans", [] {
            adoptedChildReaper().run();
        }).detach();
    });
}

} // namespace Vorn::System
