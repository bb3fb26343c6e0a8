#pragma once

// Writing a whole buffer to a descriptor, internal.

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace Vorn::detail {

/// Writes all `size` bytes, retrying short and interrupted writes. Returns 0, or the errno of
/// the write that failed (EIO for a write that makes no progress).
inline int writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace Vorn::detail
