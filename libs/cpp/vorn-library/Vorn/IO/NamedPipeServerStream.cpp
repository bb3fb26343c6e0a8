#include <Vorn/detail/Hex.h>
#include <Vorn/ErrorMap.h>
#include <Vorn/Format.h>
#include <Vorn/IO/NamedPipeServerStream.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vorn::IO {

namespace {

constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNameTooLong = 206;
constexpr size_t kMinNameKept = 26;

std::string randomSuffix()
{
    unsigned char bytes[8];
    size_t done = 0;
    while (done < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0 && errno != EINTR) {
            throw Win32Exception::lastError("Can not create pipe name");
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    std::string suffix = "-";
    suffix += Vorn::detail::toHexLower(bytes, sizeof bytes);
    return suffix;
}

std::string socketPath(std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        throw Win32Exception(kInvalidParameter,
                             Vorn::format("Invalid pipe name | name=%.*s", static_cast<int>(name.size()), name.data()));
    }
    const std::string folder = System::RuntimeDir::pipes();
    const std::string suffix = randomSuffix();
    // A name too long for the socket path loses its end, not its start: clients tell pipes apart by
    // how their names start (an HTTP hand-off's kind, for one), and the random part alone keeps
    // the path unique. A folder that leaves less than 26 bytes of the name is refused.
    const size_t fixed = folder.size() + 1 + suffix.size();
    if (fixed + std::min<size_t>(name.size(), kMinNameKept) > LocalSocket::maxPathLength) {
        throw Win32Exception(kNameTooLong, Vorn::format("Pipe folder path is too long | path=%s", folder.c_str()));
    }
    return folder + "/" + std::string(name.substr(0, LocalSocket::maxPathLength - fixed)) + suffix;
}

// A leftover socket of our own may go; anything else at the path is not ours to remove.
void removeLeftover(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
            throw Win32Exception(Win32Error::AccessDenied, Vorn::format("Pipe path is taken | path=%s", path.c_str()));
        }
        ::unlink(path.c_str());
    }
}

int bindListener(const std::string& path, int fd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (::bind(fd, raw, sizeof address) == 0) {
        return 0;
    }
    // The random part makes a taken path rare enough to look at it only then.
    if (errno != EADDRINUSE) {
        return errno;
    }
    removeLeftover(path);
    return ::bind(fd, raw, sizeof address) == 0 ? 0 : errno;
}

} // namespace

NamedPipeServerStream::NamedPipeServerStream(std::string_view name) : m_name(socketPath(name))
{
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        throw Win32Exception::lastError();
    }
    int err = 0;
    try {
        err = bindListener(m_name, m_listener);
        if (err == ENOENT || err == ENOTDIR) {
            // The folder was checked once and is taken as it was; gone since (a cleaner of the
            // runtime folder), it is made and checked again.
            System::RuntimeDir::recheckPipes();
            err = bindListener(m_name, m_listener);
        }
    } catch (...) {
        ::close(m_listener);
        throw;
    }
    if (err == 0 && ::listen(m_listener, 1) != 0) {
        err = errno;
        ::unlink(m_name.c_str());
    }
    if (err != 0) {
        ::close(m_listener);
        m_listener = -1;
        throw Win32Exception::fromErrno(err);
    }
}

NamedPipeServerStream::~NamedPipeServerStream()
{
    close();
}

FutureIO NamedPipeServerStream::waitForConnectionAsync()
{
    return FutureIO(m_listener, POLLIN);
}

void NamedPipeServerStream::accept()
{
    if (m_connection.valid()) {
        return;
    }
    if (m_listener < 0) {
        throw Win32Exception(kInvalidHandle, "Pipe is closed");
    }
    int fd = -1;
    do {
        fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw Win32Exception(ErrorMap::toWindowsPipe(errno), {});
    }
    LocalSocket peer(fd);
    peer.requireOwnUser(); // a stranger is closed here and the pipe keeps waiting for its client
    m_connection = std::move(peer);
    // One client per pipe: later clients find the path but nobody listening (231).
    ::close(m_listener);
    m_listener = -1;
}

uint64_t NamedPipeServerStream::read(void* buffer, uint64_t size)
{
    accept();
    return m_connection.read(buffer, size);
}

uint64_t NamedPipeServerStream::write(const void* data, uint64_t size)
{
    accept();
    return m_connection.write(data, size);
}

void NamedPipeServerStream::flush()
{
    accept();
    m_connection.flush();
}

void NamedPipeServerStream::close()
{
    m_connection.close();
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
    if (!m_name.empty()) {
        ::unlink(m_name.c_str());
    }
}

} // namespace Vorn::IO
