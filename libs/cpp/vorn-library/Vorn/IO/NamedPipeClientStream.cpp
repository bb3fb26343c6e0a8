#include <Vorn/ErrorMap.h>
#include <Vorn/Format.h>
#include <Vorn/IO/NamedPipeClientStream.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vorn::IO {

namespace {

int connectTo(const std::string& path)
{
    // Only pipes in this user's private folder: a path from outside cannot point the client at
    // a socket somebody else controls.
    const std::filesystem::path given(path);
    const std::string file = given.filename().string();
    if (given.parent_path().string() != System::RuntimeDir::pipes() || file.empty() || file == "." || file == "..") {
        throw Win32Exception(Win32Error::AccessDenied,
                             Vorn::format("Pipe is outside the pipe folder | path=%s", path.c_str()));
    }
    if (path.size() > LocalSocket::maxPathLength) {
        throw Win32Exception(Win32Error::FileNotFound, Vorn::format("No such pipe | path=%s", path.c_str()));
    }
    // Non-blocking for the connect only: a pipe that is busy fails at once instead of waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw Win32Exception::lastError();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        throw Win32Exception(ErrorMap::toWindowsPipe(err), {});
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

NamedPipeClientStream::NamedPipeClientStream(std::string_view path) : m_socket(connectTo(std::string(path)))
{
    m_socket.requireOwnUser();
}

NamedPipeClientStream::~NamedPipeClientStream() = default;

} // namespace Vorn::IO
