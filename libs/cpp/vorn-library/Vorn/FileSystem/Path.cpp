/*
 * Path helpers split and rebuild '/'-separated text, either through std::filesystem or by hand.
 * They also read the executable's location once per process and manage one process-wide temporary
 * folder. The folder's path is cached in g_tempPath under g_tempPathMutex, and getTempPath creates
 * it on first use. getTempPathName builds unused names inside that folder, and createTempFile
 * keeps drawing such names until an exclusive create succeeds. removeTempPath deletes the folder
 * but keeps the cached name, so the next getTempPath recreates it under the same name.
 */
#include <Vorn/FileSystem/Directory.h>
#include <Vorn/FileSystem/File.h>
#include <Vorn/FileSystem/Path.h>
#include <Vorn/Format.h>
#include <Vorn/System/RuntimeDir.h>
#include <Vorn/Win32Exception.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace Vorn::FileSystem {

namespace {

// Serializes every read and write of g_tempPath, so two threads calling getTempPath at once cannot
// each create a folder.
std::mutex g_tempPathMutex;
std::string g_tempPath; // with trailing '/', empty until first made

// Cuts exactly the extension's length off the end, so the rest of the text stays byte for byte:
// "dir/a.tar.gz" has extension ".gz" and gives "dir/a.tar".
std::string withoutExtension(const std::string& path)
{
    const fs::path p(path);
    const std::string extension = p.extension().native();
    return path.substr(0, path.size() - extension.size());
}

} // namespace

std::string Path::parseFilename(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Path::parseDirectoryPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b", but "/etc" gives an empty string, not "/".
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string Path::parseFilenameWithoutExtension(const std::string& path)
{
    return fs::path(path).stem().native();
}

std::string Path::parseExtension(const std::string& path)
{
    return fs::path(path).extension().native();
}

std::string Path::parseFormat(const std::string& path)
{
    const std::string extension = parseExtension(path);
    return extension.empty() ? extension : extension.substr(1);
}

std::string Path::replaceExtension(const std::string& path, const std::string& extension)
{
    std::string result = withoutExtension(path);
    // A dot is added only to a non-empty extension lacking one: "a.txt" with "md" or ".md" gives
    // "a.md", and with "" gives "a".
    if (!extension.empty() && extension.front() != '.') {
        result += '.';
    }
    return result + extension;
}

std::string Path::normalizePath(const std::string& path)
{
    // Splits at every '/' and keeps empty parts, so "/a//b/" gives "", "a", "", "b", "" and
    // joining restores each slash.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (path.empty()) {
        return {};
    }
    // An absolute path starts with an empty part: the root, which ".." never removes.
    const size_t first = parts.front().empty() && parts.size() > 1 ? 1 : 0;
    size_t i = first;
    while (i < parts.size()) {
        // A ".." with a part before it removes both and steps back one; at the first position it
        // is removed alone. "a/../../b" becomes "../b" and then "b".
        if (parts[i] == "..") {
            if (i > first) {
                parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i - 1),
                            parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --i;
            } else {
                parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            }
            continue;
        }
        ++i;
    }
    constexpr size_t kMaxParts = 1000000;
    std::string result;
    for (size_t k = 0; k < parts.size() && k < kMaxParts; ++k) {
        if (k > 0) {
            result += '/';
        }
        result += parts[k];
    }
    // "/.." leaves only the root's empty part, which joins to "", so the root is returned
    // explicitly.
    if (first == 1 && result.empty()) {
        return "/";
    }
    return result;
}

std::string Path::absolute(const std::string& path)
{
    return fs::absolute(path).lexically_normal().native();
}

std::string Path::relative(std::string_view path, std::string_view base)
{
    return fs::relative(fs::path(path), fs::path(base)).native();
}

std::string Path::currentPath()
{
    return fs::current_path().native();
}

fs::path Path::stdExePath()
{
    static std::once_flag once;
    static fs::path exe;
    // call_once reads the link once even under concurrent callers; if read_symlink throws, the
    // flag stays unset and a later call tries again.
    std::call_once(once, [] { exe = fs::read_symlink("/proc/self/exe"); });
    return exe;
}

std::string Path::exePath()
{
    return stdExePath().native();
}

std::string Path::exeFolder()
{
    std::string folder = stdExePath().parent_path().lexically_normal().native();
    // "/usr/bin/tool" gives "/usr/bin/".
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

std::string Path::getTempPath()
{
    std::lock_guard lock(g_tempPathMutex);
    // An empty cache means the folder was never made, because removeTempPath never clears the
    // name.
    if (g_tempPath.empty()) {
        g_tempPath = System::RuntimeDir::createProcessTemp() + "/";
        return g_tempPath;
    }
    // Made again if it was deleted, with the same checks as every private folder.
    System::RuntimeDir::ensurePrivate(g_tempPath.substr(0, g_tempPath.size() - 1));
    return g_tempPath;
}

std::string Path::getTempPathName(const std::string& extension)
{
    // The name combines a millisecond clock reading in hex with the thread id. When that file
    // already exists, the loop reads the clock again until the name changes. For example, 6699 ms
    // gives "tmp-1a2b-<tid>.<ext>".
    const std::string thread = std::to_string(static_cast<long>(gettid()));
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
        // The format inserts its own '.', so the extension is passed without a dot.
        const std::string name = Vorn::format("%stmp-%x-%s.%s", getTempPath().c_str(), static_cast<unsigned>(ms),
                                              thread.c_str(), extension.c_str());
        if (!File::exists(name)) {
            return name;
        }
    }
}

std::string Path::createTempFile(const std::string& extension)
{
    for (;;) {
        const std::string name = getTempPathName(extension);
        // Between the existence check in getTempPathName and this create, another process may take
        // the name. A file_exists failure therefore draws a new name, and every other filesystem
        // error propagates.
        try {
            File::createExclusive(name);
            return name;
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::file_exists) {
                throw;
            }
        }
    }
}

void Path::removeTempPath()
{
    std::lock_guard lock(g_tempPathMutex);
    // The cached name is kept, so a later getTempPath takes the ensurePrivate branch and recreates
    // the folder.
    if (!g_tempPath.empty()) {
        fs::remove_all(g_tempPath);
    }
}

void Path::createPath(const std::string& path, bool failIfExists)
{
    Directory::createDirectories(path, failIfExists);
}

} // namespace Vorn::FileSystem
