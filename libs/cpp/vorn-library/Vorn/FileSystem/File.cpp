/*
 * Single-file operations built on std::filesystem and POSIX calls: existence, removal, copy, move,
 * timestamps, name cleanup, ACL inheritance and exclusive creation. Errors surface as
 * filesystem_error carrying errno, or GenericException and Win32Exception where a member chooses
 * them. move falls back to copyThenRemove when the destination is on another file system.
 */
#include <Vorn/Exception.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Vorn::FileSystem {

namespace {

std::error_code lastErrorCode()
{
    // Reads errno at call time, so it must run right after the failing call, before anything else
    // can change errno.
    return std::error_code(errno, std::generic_category());
}

bool isNoAclError(int err)
{
    return err == ENODATA || err == ENOTSUP;
}

// Moves by copy and remove, for a destination on another file system.
void copyThenRemove(const fs::path& source, const fs::path& destination, bool overwrite)
{
    // overwrite_existing replaces the destination; none makes copy_file throw when it exists,
    // before the source is removed.
    fs::copy_file(source, destination, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
    fs::remove(source);
}

} // namespace

bool File::exists(std::string_view path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    // A missing path is not an error and yields false; any other status failure, such as a denied
    // parent, throws.
    if (ec && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", fs::path(path), ec);
    }
    return status.type() == fs::file_type::regular;
}

bool File::remove(std::string_view path, bool throwOnError)
{
    try {
        // fs::remove returns false when nothing existed at the path.
        return fs::remove(fs::path(path));
    } catch (...) {
        if (throwOnError) {
            throw;
        }
        return false;
    }
}

void File::copy(std::string_view source, std::string_view destination, bool overwrite)
{
    fs::copy_file(fs::path(source), fs::path(destination),
                  overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
}

void File::move(std::string_view source, std::string_view destination, bool failIfExists)
{
    const fs::path from(source);
    const fs::path to(destination);
    // RENAME_NOREPLACE makes the existence check and the rename one kernel step; plain rename
    // replaces an existing destination.
    const int result = failIfExists ? renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                                    : std::rename(from.c_str(), to.c_str());
    if (result == 0) {
        return;
    }
    const int err = errno;
    // EEXIST with an existing regular file gets the library message; anything else at the
    // destination, such as a folder, ends in the filesystem_error below.
    if (err == EEXIST && failIfExists && exists(destination)) {
        throw GenericException(Vorn::format("File %s can not be moved to an existing file %s",
                                            std::string(source).c_str(), std::string(destination).c_str()));
    }
    if (err == EXDEV) {
        // Overwrite is allowed exactly when failIfExists is off.
        copyThenRemove(from, to, !failIfExists);
        return;
    }
    throw fs::filesystem_error("rename", from, to, std::error_code(err, std::generic_category()));
}

void File::touch(const std::string& path)
{
    // Null times set both access and modification time to now; a missing path fails with ENOENT.
    if (utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
        throw fs::filesystem_error("last_write_time", fs::path(path), lastErrorCode());
    }
}

uint64_t File::fileSize(const std::string& path)
{
    if (!exists(path)) {
        throw GenericException(
            Vorn::format("Can not retrieve file size of file: \"%s\", the file does not exists", path.c_str()));
    }
    return fs::file_size(fs::path(path));
}

DateTime File::lastWriteTime(const std::string& path, bool utc)
{
    if (!exists(path)) {
        throw GenericException(
            Vorn::format("Can not retrieve last write time of file: \"%s\", the file does not exist", path.c_str()));
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw GenericException("Failed to retrieve file time via WINAPI");
    }
    // Only tv_sec is used, so sub-second precision is dropped.
    return DateTime(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec), utc);
}

std::string File::makeFileNameValid(const std::string& name)
{
    // Copying through c_str() cuts the name at its first NUL.
    std::string result(name.c_str());
    for (char& c : result) {
        switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            // For example "a:b?.txt" becomes "a-b-.txt".
            c = '-';
            break;
        default:
            break;
        }
    }
    // "." and ".." would name the folder itself or its parent once joined to a folder.
    if (result == "." || result == "..") {
        result.assign(result.size(), '-');
    }
    return result;
}

void File::inheritPermissions(const std::string& path)
{
    const std::string folder = Path::parseDirectoryPath(Path::absolute(path));
    // An empty folder part is taken as the root.
    const std::string parent = folder.empty() ? std::string("/") : folder;
    std::vector<char> acl(256);
    ssize_t size = 0;
    for (;;) {
        size = getxattr(parent.c_str(), "system.posix_acl_default", acl.data(), acl.size());
        if (size >= 0) {
            break;
        }
        if (errno == ERANGE) {
            // The buffer grows 256, 1024, 4096, and so on, until the default ACL fits.
            acl.resize(acl.size() * 4);
            continue;
        }
        if (isNoAclError(errno)) {
            return; // no default list: the file keeps its mode
        }
        throw Win32Exception::lastError("File::inheritPermissions.GetNamedSecurityInfoW");
    }
    // The folder's default ACL becomes the file's access ACL, sized by what getxattr returned.
    if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), static_cast<size_t>(size), 0) != 0) {
        throw Win32Exception::lastError("File::inheritPermissions.SetNamedSecurityInfoW");
    }
}

void File::createExclusive(const std::string& path)
{
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included; the descriptor
    // is only used to create the file.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, 0600);
    if (fd < 0) {
        throw fs::filesystem_error("createExclusive", fs::path(path), lastErrorCode());
    }
    close(fd);
}

} // namespace Vorn::FileSystem
