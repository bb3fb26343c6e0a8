#include <Vorn/detail/WriteAll.h>
#include <Vorn/FileSystem/TrustedPath.h>
#include <Vorn/Format.h>
#include <Vorn/System/ElfNotes.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/Plugins/SharedObject.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace VornPlatform::Plugins {

namespace {

/// Owns a descriptor until released.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

std::string procPath(int fd)
{
    return Vorn::format("/proc/self/fd/%d", fd);
}

/// Whether the loader still knows an object by this name: a library closed earlier may stay
/// mapped, and the loader would hand it out again for the same name without opening the file.
bool nameInUse(const std::string& name)
{
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);
    return true;
}

/// The name of the sealed copy of the file at `path`. The kernel takes at most 249 bytes; a
/// longer path keeps only its file name. A line break would split the line of the mapping in the
/// process's memory map.
std::string sealedCopyName(const std::string& path)
{
    constexpr size_t longestName = 249;
    std::string name = SharedObject::sealedCopyPrefix + path;
    if (name.size() > longestName) {
        name = SharedObject::sealedCopyPrefix + path.substr(path.rfind('/') + 1);
        name.resize(std::min(name.size(), longestName));
    }
    std::replace(name.begin(), name.end(), '\n', '?');
    return name;
}

/// Holds SIGXFSZ back from the calling thread while it lives: a write past the file size limit
/// (ulimit -f, which an in-memory file obeys too) then fails with EFBIG, reported as the load's
/// failure, instead of ending the process with nothing logged. The signal that write raised is
/// taken before the thread's mask is restored, so it does not strike later.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld()
    {
        ::sigemptyset(&m_signal);
        ::sigaddset(&m_signal, SIGXFSZ);
        ::pthread_sigmask(SIG_BLOCK, &m_signal, &m_previous);
    }
    ~FileSizeSignalHeld()
    {
        // Held back by the caller already: what is pending is not ours to take.
        if (::sigismember(&m_previous, SIGXFSZ) == 0) {
            const timespec noWait{};
            while (::sigtimedwait(&m_signal, nullptr, &noWait) == SIGXFSZ) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t m_signal{};
    sigset_t m_previous{};
};

/// An anonymous in-memory file holding a copy of `size` bytes of the file, sealed against every
/// change.
Descriptor sealedCopy(int source, size_t size, const std::string& path)
{
    const FileSizeSignalHeld fileSizeSignalHeld;
    // Executable mappings of the copy must stay allowed where the system makes memfds
    // non-executable by default; older kernels do not know the flag.
    constexpr unsigned int executable = 0x0010U; // MFD_EXEC
    const std::string name = sealedCopyName(path);
    Descriptor copy(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | executable));
    if (copy.get() < 0 && errno == EINVAL) {
        copy.reset(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    }
    if (copy.get() < 0) {
        throw Vorn::Win32Exception::lastError(path);
    }
    std::vector<char> buffer(1 << 16);
    size_t copied = 0;
    while (copied < size) {
        const ssize_t got = ::read(source, buffer.data(), std::min(buffer.size(), size - copied));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw Vorn::Win32Exception::lastError(path);
        }
        if (got == 0) {
            break; // shortened meanwhile: the copy holds what there was, and the check decides
        }
        if (const int error = Vorn::detail::writeAll(copy.get(), buffer.data(), static_cast<size_t>(got)); error != 0) {
            throw Vorn::Win32Exception::fromErrno(error, path);
        }
        copied += static_cast<size_t>(got);
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw Vorn::Win32Exception::lastError(path);
    }
    ::lseek(copy.get(), 0, SEEK_SET);
    return copy;
}

} // namespace

SignatureException::SignatureException(const std::string& path, const std::string& reason)
    : Vorn::GenericException(
          Vorn::format("Signature verification failed | path=%s | reason=%s", path.c_str(), reason.c_str())),
      m_reason(reason)
{
}

std::unique_ptr<SharedObject> SharedObject::load(const std::string& path, const Verifier& verifier)
{
    // O_NONBLOCK: a FIFO under the plug-in's name must not stop the boot waiting for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        throw Vorn::Win32Exception::lastError(path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw Vorn::Win32Exception::lastError(path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw Vorn::GenericException(Vorn::format("Not a regular file | path=%s", path.c_str()));
    }
    if (const std::string problem = Vorn::FileSystem::TrustedPath::problem(status, path); !problem.empty()) {
        throw Vorn::GenericException(problem);
    }

    // The owner of the file could still rewrite it in place between the check and the load: the
    // check and the load both read a sealed copy that nobody can change any more.
    Descriptor sealed = sealedCopy(file.get(), static_cast<size_t>(status.st_size), path);
    file.reset();

    std::string reason;
    if (!verifier(sealed.get(), path, reason)) {
        throw SignatureException(path, reason);
    }

    // Move to a descriptor number whose name the loader does not know yet; the numbers passed
    // over stay open until the load is done, so none comes back.
    std::vector<Descriptor> passedOver;
    while (nameInUse(procPath(sealed.get()))) {
        Descriptor next(::fcntl(sealed.get(), F_DUPFD_CLOEXEC, sealed.get() + 1));
        if (next.get() < 0) {
            throw Vorn::Win32Exception::lastError(path);
        }
        passedOver.push_back(std::move(sealed));
        sealed = std::move(next);
    }

    ::dlerror();
    void* handle = ::dlopen(procPath(sealed.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        throw Vorn::GenericException(error != nullptr ? error : "The library cannot be loaded");
    }
    const int fd = sealed.release();
    return std::unique_ptr<SharedObject>(new SharedObject(path, fd, handle));
}

SharedObject::SharedObject(std::string path, int fd, void* handle) : m_path(std::move(path)), m_fd(fd), m_handle(handle)
{
}

SharedObject::~SharedObject()
{
    ::dlclose(m_handle);
    ::close(m_fd);
}

void* SharedObject::symbol(const char* name) const
{
    return ::dlsym(m_handle, name);
}

uintptr_t SharedObject::loadAddress() const
{
    link_map* map = nullptr;
    return ::dlinfo(m_handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_addr : 0;
}

std::string SharedObject::buildId() const
{
    std::string text;
    for (const uint8_t byte : Vorn::System::ElfNotes::buildId(Vorn::System::ElfNotes::ofModule(m_handle))) {
        text += Vorn::format("%02x", byte);
    }
    return text;
}

} // namespace VornPlatform::Plugins
