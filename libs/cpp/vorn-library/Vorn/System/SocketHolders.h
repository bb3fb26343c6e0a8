#pragma once

#include <Vorn/Export.h>

#include <cstddef>
#include <sys/types.h>

namespace Vorn::System {

/// Tells whether a socket given to a child process is held by other processes too: the
/// descendants of that child, and the orphans this process adopted as a child subreaper (Job)
/// with their descendants. A descendant keeps the descriptors its parent did not close, and one
/// whose parent ended is adopted by the nearest subreaper, so these are all the processes that
/// can have inherited it while this process is a subreaper; without that, orphans go to init
/// and are not seen.
class VORN_API SocketHolders {
public:
    /// True when a process besides `owner` holds a descriptor of the socket whose inode is
    /// `inode`, or when that cannot be ruled out: a process whose descriptors cannot be read (it
    /// runs as another user), more than `limit` processes to look through.
    static bool sharedBeyond(pid_t owner, ino_t inode, std::size_t limit = 512);
};

} // namespace Vorn::System
