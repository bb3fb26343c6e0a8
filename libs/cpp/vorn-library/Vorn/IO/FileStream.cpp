/*
 * Opens files with open(2) and O_CLOEXEC, then wraps the descriptor in a libstdc++ stdio_filebuf
 * and an iostream kept together in Impl. read, peek and write go through the iostream. Positions
 * and seeks go through seekTo, which turns a failed pubseekoff into a GenericException carrying
 * the strerror text. open builds the whole new state before storing it, and close drops it and
 * clears the capabilities, so every operation checks m_impl first.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/IO/FileStream.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <istream>
#include <unistd.h>

namespace Vorn::IO {

namespace {

std::string errorText(int err)
{
    // An errno of 0 would print as a success message, so EIO stands in for an unknown cause.
    return std::strerror(err != 0 ? err : EIO);
}

struct OpenFlags {
    int flags = -1; // -1: the combination is not valid
    std::ios_base::openmode mode{};
};

// The standard file buffer's table of open modes, on open(2) so the descriptor is close-on-exec.
OpenFlags toOpenFlags(int mode)
{
    // Example: 0x12 (Out|Trunc) gives O_WRONLY|O_CREAT|O_TRUNC. 3 gives O_RDWR without O_CREAT, so
    // the file must exist. 0x11, 0x18 (App|Trunc) and 0 stay at -1. Ate plays no part here.
    const bool in = mode & FileStream::In, out = mode & FileStream::Out, app = mode & FileStream::App,
               trunc = mode & FileStream::Trunc;
    OpenFlags result;
    if (app) {
        if (trunc) {
            return result;
        }
        // App always writes; In adds reading, and the file is created when missing.
        result.flags = (in ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        result.mode = std::ios_base::out | std::ios_base::app | (in ? std::ios_base::in : std::ios_base::openmode{});
    } else if (in && out) {
        result.flags = O_RDWR | (trunc ? O_CREAT | O_TRUNC : 0);
        result.mode = std::ios_base::in | std::ios_base::out;
    } else if (out) {
        result.flags = O_WRONLY | O_CREAT | O_TRUNC;
        result.mode = std::ios_base::out;
    } else if (in && !trunc) {
        result.flags = O_RDONLY;
        result.mode = std::ios_base::in;
    }
    // Binary for every mode, so no newline translation happens.
    result.mode |= std::ios_base::binary;
    return result;
}

} // namespace

struct FileStream::Impl {
    // buffer is declared before stream, so it is constructed first, and stream receives a live
    // pointer.
    Impl(int fd, std::ios_base::openmode mode) : buffer(fd, mode), stream(&buffer) {}
    __gnu_cxx::stdio_filebuf<char> buffer; // owns the descriptor
    std::iostream stream;
};

FileStream::FileStream() = default;

FileStream::FileStream(const std::string& path, int mode)
{
    open(path, mode);
}

FileStream::~FileStream()
{
    close();
}

void FileStream::open(const std::string& path, int mode)
{
    // Closing first means a failure below leaves the stream closed, never half on the old file.
    close();
    const OpenFlags flags = toOpenFlags(mode);
    if (flags.flags < 0) {
        throw GenericException(
            Vorn::format("The file \"%s\" can not be opened. | error=%s", path.c_str(), errorText(EINVAL).c_str()));
    }
    // 0666 is the mode a newly created file gets, reduced by the process umask.
    const int fd = ::open(path.c_str(), flags.flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        throw GenericException(
            Vorn::format("The file \"%s\" can not be opened. | error=%s", path.c_str(), errorText(err).c_str()));
    }
    // Impl takes ownership of fd at once. If Path::absolute throws below, the local impl's
    // destructor closes the descriptor, and m_impl stays empty.
    auto impl = std::make_unique<Impl>(fd, flags.mode);
    if (mode & Ate) {
        // Ate is a single seek to the end at open; later writes go wherever the position is.
        impl->buffer.pubseekoff(0, std::ios_base::end);
    }
    std::string absolute = FileSystem::Path::absolute(path);
    m_impl = std::move(impl);
    m_name = FileSystem::Path::parseFilename(absolute);
    m_path = std::move(absolute);
    // Read comes only from In, and Write from Out or App. SetEof is never offered.
    m_capabilities = StreamCapability::Seek | StreamCapability::Peek | StreamCapability::Position |
                     ((mode & In) ? StreamCapability::Read : 0) | ((mode & (Out | App)) ? StreamCapability::Write : 0);
}

void FileStream::openCreate(const std::string& path, int mode)
{
    open(path, mode | Out | Trunc);
}

void FileStream::create(const std::string& path)
{
    // The local stream's destructor closes the file at once.
    FileStream stream;
    stream.open(path, Out | Trunc);
}

void FileStream::close()
{
    if (!m_impl) {
        return;
    }
    m_capabilities = 0;
    m_impl.reset(); // flushes and closes; a failure to close is not reported
    m_name.clear();
    m_path.clear();
}

bool FileStream::opened() const
{
    return m_impl != nullptr;
}

int64_t FileStream::seekTo(int64_t offset, int whence, const char* closedMessage)
{
    if (!m_impl) {
        throw GenericException(closedMessage);
    }
    // Any whence other than SEEK_SET and SEEK_CUR is treated as end.
    const std::ios_base::seekdir dir = whence == SEEK_SET   ? std::ios_base::beg
                                       : whence == SEEK_CUR ? std::ios_base::cur
                                                            : std::ios_base::end;
    // errno is reset so that a failure which sets no errno reports EINVAL, not an error left by an
    // earlier call.
    errno = 0;
    const std::streamoff position = m_impl->buffer.pubseekoff(offset, dir);
    if (position < 0) {
        const int err = errno != 0 ? errno : EINVAL;
        throw GenericException(
            Vorn::format("The seek operation on file stream failed. | error=%s", errorText(err).c_str()));
    }
    return position;
}

int64_t FileStream::getPosition()
{
    return seekTo(0, SEEK_CUR, "Can not get file stream position. | error=File is not opened.");
}

int64_t FileStream::getLength()
{
    const char* closed = "Can not get file stream length. | error=File is not opened.";
    // The current position is saved and restored around the seek to the end, so measuring the
    // length does not move the stream.
    const int64_t position = seekTo(0, SEEK_CUR, closed);
    const int64_t length = seekTo(0, SEEK_END, closed);
    seekTo(position, SEEK_SET, closed);
    return length;
}

void FileStream::seek(int64_t offset, SeekMode mode)
{
    const char* closed = "Can not seek in file stream. | error=File is not opened.";
    switch (mode) {
    case SeekMode::CURRENT:
        seekTo(offset, SEEK_CUR, closed);
        break;
    case SeekMode::END:
        seekTo(offset, SEEK_END, closed);
        break;
    // BEGIN and any value outside the enum both seek from the start.
    default:
        seekTo(offset, SEEK_SET, closed);
        break;
    }
}

uint64_t FileStream::read(void* buffer, uint64_t size)
{
    // A zero size returns before the open check, so it succeeds even on a closed stream.
    if (size == 0) {
        return 0;
    }
    if (!m_impl) {
        throw GenericException("Can not read from file stream. | error=File is not opened.");
    }
    errno = 0;
    m_impl->stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    // gcount holds the bytes actually read, even when the end of file cut the read short and set
    // failbit.
    const uint64_t count = static_cast<uint64_t>(m_impl->stream.gcount());
    if (m_impl->stream.bad()) {
        const int err = errno;
        m_impl->stream.clear();
        throw GenericException(
            Vorn::format("The read operation on file stream failed. | error=%s", errorText(err).c_str()));
    }
    m_impl->stream.clear(); // the end of the file is no error
    // The empty closedMessage is never shown: m_impl was checked above.
    seekTo(getPosition(), SEEK_SET, "");
    return count;
}

uint64_t FileStream::peek(void* buffer, uint64_t size)
{
    if (size == 0) {
        return 0;
    }
    if (!m_impl) {
        throw GenericException("Can not peek file stream. | error=File is not opened.");
    }
    // A peek is a read followed by a seek back by exactly the bytes read.
    const uint64_t count = read(buffer, size);
    seekTo(-static_cast<int64_t>(count), SEEK_CUR, "");
    return count;
}

uint64_t FileStream::write(const void* data, uint64_t size)
{
    if (size == 0) {
        return 0;
    }
    if (!m_impl) {
        throw GenericException("Can not write to file stream. | error=File is not opened.");
    }
    // The count returned is the position difference. Example: at 100, writing 20 bytes ends at 120
    // and returns 20.
    const int64_t before = getPosition();
    errno = 0;
    m_impl->stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // The seek that follows every write pushes the buffer to the file anyway; doing it here
    // reports a failure of the device (a full disk) as the write failure it is.
    if (!m_impl->stream || m_impl->buffer.pubsync() != 0) {
        const int err = errno;
        m_impl->stream.clear();
        throw GenericException(
            Vorn::format("The write operation on file stream failed. | error=%s", errorText(err).c_str()));
    }
    const int64_t after = getPosition();
    seekTo(after, SEEK_SET, "");
    return static_cast<uint64_t>(after - before);
}

void FileStream::flush()
{
    if (!m_impl) {
        throw GenericException("Can not flush file stream. | error=File is not opened");
    }
    errno = 0;
    // Without this check a failed flush would go unreported.
    m_impl->stream.flush();
    if (m_impl->stream.bad()) {
        // A full disk shows here first: the bytes the caller wrote have not reached the file.
        const int err = errno;
        m_impl->stream.clear();
        throw GenericException(
            Vorn::format("The write operation on file stream failed. | error=%s", errorText(err).c_str()));
    }
}

} // namespace Vorn::IO
