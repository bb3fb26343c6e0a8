#pragma once

#include <Vorn/Export.h>
#include <Vorn/TimeSource.h>

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Vorn::System {

/// Tells whether a socket given to a child process is held by other processes too: the
/// descendants of that child, and the orphans this process adopted as a child subreaper (Job)
/// with their descendants. A descendant keeps the descriptors its parent did not close, and one
/// whose parent ended is adopted by the nearest subreaper, so these are all the processes that
/// can have inherited it while this process is a subreaper; without that, orphans go to init
/// and are not seen. One object per socket and child, asked again and again (after each reply
/// of a worker); not thread-safe.
class VORN_API SocketHolders {
public:
    /// `owner` holds the socket whose inode is `inode`.
    SocketHolders(pid_t owner, ino_t inode, std::size_t limit = 512,
                  std::shared_ptr<TimeSource> time = TimeSource::real());

    /// True when a process besides the owner holds a descriptor of the socket, or when that
    /// cannot be ruled out: a process whose descriptors cannot be read (it runs as another user),
    /// one with descriptors waiting unreceived on a Unix socket of its own (the socket may be
    /// among them), more than `limit` processes to look through.
    bool sharedBeyond();

private:
    /// The look through /proc; `looked` counts the processes looked at besides the owner.
    bool lookThrough(std::size_t& looked) const;

    pid_t m_owner;
    std::string m_target; ///< the socket's descriptor link, "socket:[<inode>]"
    std::size_t m_limit;
    std::shared_ptr<TimeSource> m_time;
    long m_counter = -1;                      ///< the pid counter at the last reading; -1: none
    TimeSource::SteadyPoint m_counterAt;      ///< when it was read
    std::chrono::microseconds m_wrapBound{0}; ///< how far apart equal readings may lie
    int m_quietLooks = 0;                     ///< full looks in a row that met no process, the counter unmoved
};

} // namespace Vorn::System
