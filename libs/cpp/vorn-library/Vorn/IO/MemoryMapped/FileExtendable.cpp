#include <Vorn/IO/MemoryMapped/FileExtendable.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>

namespace Vorn::IO::MemoryMapped {

namespace {

constexpr uint64_t EmptyFileSize = 4096;

uint64_t sizeOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw Win32Exception::lastError("Can not get the file size.");
    return static_cast<uint64_t>(st.st_size);
}

int allocate(int fd, uint64_t size)
{
    int rc;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rc == EINTR);
    // Some file systems (tmpfs on old kernels, network shares) cannot allocate; growing the
    // size is still correct there.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return errno;
        return 0;
    }
    return rc;
}

} // namespace

FileExtendable::FileExtendable(const std::string& path, const std::string& /*sectionName*/) : m_path(path)
{
    // The heap files live in folders other programs may write to: a planted link or a file of
    // another user must not become the heap (nor a FIFO or device, which open would wait on).
    detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0)
        throw Win32Exception::lastError("FileExtendable - can not open the file " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Win32Exception::lastError("FileExtendable - can not open the file " + path);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw GenericException(format("FileExtendable - the file is not a regular file of this user | path=%s | "
                                      "owner=%u | mode=%o",
                                      path.c_str(), static_cast<unsigned>(st.st_uid),
                                      static_cast<unsigned>(st.st_mode)));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw Win32Exception::lastError("FileExtendable - can not open the file " + path);
    uint64_t size = sizeOf(fd.get());
    if (size == 0) {
        if (const int rc = allocate(fd.get(), EmptyFileSize); rc != 0)
            throw Win32Exception::fromErrno(rc, "FileExtendable - can not open the file " + path);
        size = sizeOf(fd.get());
    }
    m_lastKnownFileSize = size;
    m_fd = fd.release();
}

FileExtendable::~FileExtendable()
{
    if (m_viewBase)
        ::munmap(m_viewBase, m_reservedSize);
    if (m_fd >= 0)
        ::close(m_fd);
}

void* FileExtendable::mapView(uint64_t size)
{
    if (m_reservedSize != 0)
        throw GenericException("View allready mapped for this instance of FileExtendable");
    if (size == 0)
        throw GenericException(format("FileExtendable view can not be mapped. | path=%s | size=0", m_path.c_str()));
    // The whole reservation is mapped over the file: pages behind the end of the file are
    // reserved address space that becomes usable as the file grows (in any process).
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (base == MAP_FAILED)
        throw Win32Exception::lastError(format("FileExtendable view can not be mapped. | path=%s | size=%llu",
                                               m_path.c_str(), static_cast<unsigned long long>(size)));
    m_viewBase = base;
    m_reservedSize = size;
    return base;
}

void FileExtendable::extend(uint64_t size)
{
    if (size < m_lastKnownFileSize)
        return;
    if (size > m_reservedSize)
        throw GenericException(format("FileExtendable::extend can not exceed reserved virtual memory size: %llX",
                                      static_cast<unsigned long long>(m_reservedSize)));
    if (const int rc = allocate(m_fd, size); rc != 0)
        throw Win32Exception::fromErrno(rc, format("FileExtendable can not grow the file. | path=%s | size=%llu",
                                                   m_path.c_str(), static_cast<unsigned long long>(size)));
    m_lastKnownFileSize = sizeOf(m_fd);
}

void FileExtendable::touch() const
{
    FileSystem::File::touch(m_path);
}

} // namespace Vorn::IO::MemoryMapped
