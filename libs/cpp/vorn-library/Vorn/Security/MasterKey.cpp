/*
 * Finds, reads and, when absent, creates the 32-byte master key files. loadOrCreate prepares the
 * folder, opens the file without following links, creates it when it is missing and opens it
 * again. readKey then checks the opened file's type, owner, mode and size before reading it.
 * Creation writes to a uniquely named temporary file and hard-links it into place, so concurrent
 * creators end up sharing whichever key was linked first.
 */
#include <Vorn/Security/MasterKey.h>

#include <Vorn/detail/UniqueFd.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace Vorn::Security {

namespace {

using Fd = Vorn::detail::UniqueFd;

std::string readKey(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw Win32Exception::lastError();
    // The checks run on the open descriptor, so the file checked is the one that is read.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0600)
        throw Win32Exception(Win32Error::AccessDenied, "Master key file has unsafe owner or mode");
    if (info.st_size != static_cast<off_t>(MasterKey::Size))
        throw Win32Exception(Win32Error::InvalidData, "Master key file has the wrong size");
    std::string key(MasterKey::Size, '\0');
    // A short read wipes the partial key before throwing.
    if (::pread(fd, key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
        OPENSSL_cleanse(key.data(), key.size());
        throw Win32Exception(Win32Error::InvalidData, "Master key file could not be read");
    }
    return key;
}

/// Opens an existing key without following a symlink; -1 with errno ENOENT when absent.
int openExisting(const std::string& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        throw Win32Exception(Win32Error::AccessDenied, "Master key file is a symlink");
    if (fd < 0 && errno != ENOENT)
        throw Win32Exception::lastError();
    return fd;
}

/// Writes a new key under a temporary name and links it into place, so that a reader never
/// sees a half-written key and a creator that loses the race reads the winner's key.
void createKey(const std::string& file)
{
    static std::atomic<unsigned> counter{0};
    // The process id and a per-process counter keep the temporary names of concurrent creators
    // apart, in other processes and in other threads.
    const std::string temporary = file + ".new." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw Win32Exception::lastError();
    unsigned char key[MasterKey::Size];
    bool written = RAND_bytes(key, sizeof key) == 1 &&
                   ::write(fd.get(), key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd.get()) == 0;
    OPENSSL_cleanse(key, sizeof key);
    if (!written) {
        ::unlink(temporary.c_str());
        throw Win32Exception(Win32Error::InvalidData, "Master key could not be written");
    }
    int linked = ::link(temporary.c_str(), file.c_str());
    // errno is saved first because the unlink below can overwrite it.
    int linkError = errno;
    ::unlink(temporary.c_str());
    // EEXIST means another creator linked first; its key is then the one read.
    if (linked != 0 && linkError != EEXIST)
        throw Win32Exception::fromErrno(linkError);
}

} // namespace

std::string MasterKey::userKeyFile()
{
    std::string base;
    // Only an absolute XDG_DATA_HOME is used; a relative or unset one falls back to HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        base = data;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        base = std::string(home) + "/.local/share";
    else
        throw Win32Exception(Win32Error::AccessDenied, "No home folder for the user's master key");
    return base + "/vorn/user.key";
}

std::string MasterKey::machineKeyFile()
{
    return "/var/lib/vorn/machine.key";
}

std::string MasterKey::loadOrCreate(const std::string& file)
{
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::error_code error;
    // Creates the folder's parents and leaves the key's own folder to ensurePrivate.
    std::filesystem::create_directories(folder.parent_path(), error);
    System::RuntimeDir::ensurePrivate(folder.string());

    int fd = openExisting(file);
    if (fd < 0) {
        createKey(file);
        // This second open reads whichever file won the link.
        fd = openExisting(file);
        if (fd < 0)
            throw Win32Exception::lastError();
    }
    Fd owned(fd);
    return readKey(owned.get());
}

} // namespace Vorn::Security
