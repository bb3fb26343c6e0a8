/*
 * Turns a lock name into a file path and holds an exclusive non-blocking flock on an open
 * descriptor of it until unlock or the destructor closes it.
 */
#include <Vorn/System/NamedLock.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Vorn::System {

NamedLock::NamedLock(const std::string& name, const std::string& folder)
{
    std::string fileName = name;
    // Slashes of either kind become '_', so a name like a\b stays one file in the folder.
    std::replace(fileName.begin(), fileName.end(), '\\', '_');
    std::replace(fileName.begin(), fileName.end(), '/', '_');
    m_path = (folder.empty() ? RuntimeDir::locks() : folder) + "/" + fileName;
}

NamedLock::~NamedLock()
{
    unlock();
}

bool NamedLock::tryLock()
{
    if (m_fd >= 0) {
        return true;
    }
    // O_CLOEXEC stops spawned programs inheriting the descriptor and so the lock; O_NOFOLLOW
    // refuses a symbolic link.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Win32Exception::fromErrno(errno, "Cannot open the lock file | path=" + m_path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return false;
        }
        throw Win32Exception::fromErrno(error, "Cannot lock the lock file | path=" + m_path);
    }
    // The holder's pid, for people looking at the folder; nobody relies on it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first stops a longer old pid leaving trailing digits.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    m_fd = fd;
    return true;
}

void NamedLock::unlock()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace Vorn::System
