#include <Vorn/detail/WriteAll.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogFileRotating.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vorn::Log {

namespace {

[[noreturn]] void throwIo(const char* what, const std::string& path)
{
    throw GenericException(format("%s | path=%s | error=%s", what, path.c_str(), std::strerror(errno)));
}

std::string readAt(int fd, uint64_t offset, uint64_t length, const std::string& path)
{
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwIo("The read operation on file stream failed.", path);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

/// The suffix of the file a rotation writes beside the log; mkostemp fills the six X.
constexpr std::string_view rotateSuffix = ".rotate-XXXXXX";

/// Whether `name` is `logName` followed by a rotation's suffix, as mkostemp makes it.
bool isRotationTemporary(std::string_view name, std::string_view logName)
{
    constexpr std::string_view stem = rotateSuffix.substr(0, rotateSuffix.size() - 6);
    if (name.size() != logName.size() + rotateSuffix.size() || !name.starts_with(logName) ||
        name.substr(logName.size(), stem.size()) != stem) {
        return false;
    }
    for (const char c : name.substr(logName.size() + stem.size())) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

/// Removes what rotations of this log left behind when their process died between writing the
/// kept tail and the rename: regular files of this user in the log's folder, named as its own
/// rotations name them. A rotation holds a lock on its file until the rename, so the file of one
/// under way in another process stays.
void removeStaleRotations(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string logName = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isRotationTemporary(entry->d_name, logName)) {
            continue;
        }
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

} // namespace

LogFileRotating::LogFileRotating(const std::string& path, uint64_t maxSize, uint64_t keepSize)
    : LogFile(path), m_maxSize(maxSize), m_keepSize(keepSize)
{
    if (keepSize >= maxSize) {
        throw InvalidOperationException("Can not create instance of rotating file log. Invalid parameters.");
    }
    removeStaleRotations(m_path);
}

LogFileRotating::~LogFileRotating() = default;

void LogFileRotating::log(Level level, const std::string& message, const std::string& data, DataType, const char* file,
                          int line)
{
    std::string text;
    if (levelEnabled(level)) {
        text = formatLine(level, message, data, file, line);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!text.empty()) {
        if (const int error = tryAppendLocked(text); error != 0) {
            // On a full disk the newest records win over the oldest: the file gives up its older
            // part, also before it reached maxSize, and the line is tried again. A file past
            // maxSize (left by a process before this one, or another writer) rotates as usual.
            if (!rotateLocked(error == ENOSPC || error == EDQUOT)) {
                throwWriteFailed(error);
            }
            appendLocked(text);
        }
    }
    rotateLocked(false);
}

std::string LogFileRotating::keptTail(uint64_t size, uint64_t keepSize) const
{
    const uint64_t keep = std::min(keepSize, size);
    std::string tail = readAt(m_fd, size - keep, keep, m_path);
    const size_t lf = tail.find('\n');
    if (lf != std::string::npos) {
        tail.erase(0, lf + 1);
    }
    if (!tail.empty() || size == 0) {
        return tail;
    }
    // The tail lies within the newest record: keep that whole record rather than lose it.
    uint64_t start = size - 1; // the newest record's own LF
    while (start > 0) {
        const uint64_t chunk = std::min<uint64_t>(4096, start);
        const std::string bytes = readAt(m_fd, start - chunk, chunk, m_path);
        const size_t previous = bytes.rfind('\n');
        if (previous != std::string::npos) {
            start = start - chunk + previous + 1;
            break;
        }
        start -= chunk;
    }
    return readAt(m_fd, start, size - start, m_path);
}

bool LogFileRotating::rotateLocked(bool forRoom)
{
    if (m_fd < 0) {
        throw GenericException("Can not seek in file stream. | error=File is not opened.");
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        throwIo("The seek operation on file stream failed.", m_path);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t keep = m_keepSize;
    if (size < m_maxSize) {
        if (!forRoom) {
            return false;
        }
        // At most half of a file below maxSize stays: every full disk it meets frees some room.
        keep = std::min(m_keepSize, size / 2);
    }
    const std::string kept = keptTail(size, keep);
    if (kept.size() >= size) {
        // The newest record alone fills the file: nothing older to give up.
        return false;
    }
    if (!replaceBesideLocked(kept, st.st_mode & 0777)) {
        // No room for a second copy of the tail (a nearly full disk): empty the file, which frees
        // its space, and write the tail into it. A crash in between loses the tail, not the log.
        if (::ftruncate(m_fd, 0) != 0) {
            throwIo("The file can not be rotated.", m_path);
        }
        if (const int err = Vorn::detail::writeAll(m_fd, kept.data(), kept.size()); err != 0) {
            (void)::ftruncate(m_fd, 0);
            errno = err;
            throwIo("The file can not be rotated.", m_path);
        }
    }
    return true;
}

bool LogFileRotating::replaceBesideLocked(const std::string& kept, mode_t mode)
{
    // The kept text goes beside the file and is renamed over it: the old file stays whole until the
    // new one is complete.
    // Appended rather than concatenated: g++ 12 at -O3 warns of an overlap (-Wrestrict) in operator+.
    std::string temp = m_path;
    temp.append(rotateSuffix);
    const int tempFd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (tempFd < 0) {
        return false;
    }
    // Held until the rename: a log opened meanwhile (another process) leaves this file alone.
    ::flock(tempFd, LOCK_EX);
    ::fchmod(tempFd, mode);
    int err = Vorn::detail::writeAll(tempFd, kept.data(), kept.size());
    if (err == 0 && ::fsync(tempFd) != 0) {
        err = errno;
    }
    if (err != 0 || ::rename(temp.c_str(), m_path.c_str()) != 0) {
        ::unlink(temp.c_str());
        ::close(tempFd);
        return false;
    }
    ::close(tempFd);
    const int fd = openFile(m_path);
    ::close(m_fd);
    m_fd = fd;
    return true;
}

} // namespace Vorn::Log
