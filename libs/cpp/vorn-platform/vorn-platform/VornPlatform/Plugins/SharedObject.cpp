#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/Plugins/SharedObject.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

SignatureException::SignatureException(const std::string& path, const std::string& reason)
    : Vorn::GenericException(Vorn::format("Signature verification failed | path=%s | reason=%s", path.c_str(),
                                          reason.c_str())),
      m_reason(reason)
{
}

std::unique_ptr<SharedObject> SharedObject::load(const std::string& path, const Verifier& verifier)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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

    std::string reason;
    if (!verifier(file.get(), path, reason)) {
        throw SignatureException(path, reason);
    }

    // Move to a descriptor number whose name the loader does not know yet; the numbers passed
    // over stay open until the load is done, so none comes back.
    std::vector<Descriptor> passedOver;
    while (nameInUse(procPath(file.get()))) {
        Descriptor next(::fcntl(file.get(), F_DUPFD_CLOEXEC, file.get() + 1));
        if (next.get() < 0) {
            throw Vorn::Win32Exception::lastError(path);
        }
        passedOver.push_back(std::move(file));
        file = std::move(next);
    }

    ::dlerror();
    void* handle = ::dlopen(procPath(file.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        throw Vorn::GenericException(error != nullptr ? error : "The library cannot be loaded");
    }
    const int fd = file.release();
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

} // namespace VornPlatform::Plugins
