#pragma once

// The whole content of a small file (proc and sys files, key files), internal.

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace Vorn::detail {

/// The bytes of the file, or nothing when it cannot be opened. A read that fails part-way
/// gives what was read before it: a /proc file of a process that ends meanwhile fails with
/// ESRCH, which the standard file streams would throw.
inline std::optional<std::string> readWholeFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            content.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return content;
}

} // namespace Vorn::detail
