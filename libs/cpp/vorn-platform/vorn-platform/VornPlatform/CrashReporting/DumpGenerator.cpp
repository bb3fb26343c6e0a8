#include <Vorn/DateTime.h>
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>
#include <VornPlatform/CrashReporting/CoreWriter.h>
#include <VornPlatform/CrashReporting/CrashInfoFile.h>
#include <VornPlatform/CrashReporting/DumpGenerator.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VornPlatform::CrashReporting {

std::string DumpGenerator::create(const std::string& folder, const std::string& crashInfoFile)
{
    const std::unique_ptr<CrashInfo> crash = CrashInfoFile::load(crashInfoFile);
    if (m_processId <= 0 || ::kill(m_processId, 0) != 0) {
        return {};
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Vorn::Win32Exception::lastError(folder);
    }
    const Vorn::DateTime now = Vorn::DateTime::now();
    const std::string exe = Vorn::FileSystem::Path::parseFilename(Vorn::FileSystem::Path::exePath());
    const std::string stem = Vorn::format("%s/%s_%4d%02d%02d_%02d%02d%02d", folder.c_str(), exe.c_str(), now.year(),
                                          now.month(), now.day(), now.hour(), now.minute(), now.second());
    std::string path;
    int fd = -1;
    // Full memory holds secrets: only the owner reads the dump, and nothing is written through a
    // name someone placed there.
    for (int attempt = 1; attempt < 1000 && fd < 0; ++attempt) {
        path = attempt == 1 ? stem + ".dmp" : Vorn::format("%s_%d.dmp", stem.c_str(), attempt);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw Vorn::GenericException(
            Vorn::format("Dump can not be generated. | error=file \"%s\" can not be opened", path.c_str()));
    }
    const bool written = CoreWriter::write(m_processId, crash.get(), fd);
    const int writeError = errno;
    struct stat status {};
    const bool started = ::fstat(fd, &status) == 0 && status.st_size > 0;
    ::close(fd);
    if (written) {
        return path;
    }
    ::unlink(path.c_str());
    // A process that cannot be seized leaves the file untouched: no dump, as when it is gone. A
    // dump begun, or refused by the storage, is a failure the crash must not hide: a truncated
    // file would only keep a full disk full, so it goes, and the error says so.
    const bool storageFailed =
        writeError == ENOSPC || writeError == EDQUOT || writeError == EFBIG || writeError == EIO || writeError == EROFS;
    if (!started && !storageFailed) {
        return {};
    }
    throw Vorn::GenericException(
        Vorn::format("Dump can not be written, the incomplete file was deleted | path=%s | error=%s", path.c_str(),
                     started && !storageFailed ? "short write" : std::strerror(writeError)));
}

} // namespace VornPlatform::CrashReporting
