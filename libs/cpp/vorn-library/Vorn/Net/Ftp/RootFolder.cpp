/*
 * Maps FTP paths to lists of names beneath one root folder and gives file-system access to them.
 * resolve and acceptableArgument work on client text alone. openFolder walks from the root one
 * name at a time, refusing symbolic links. list builds on it to emit either bare names or `ls -l`
 * lines, hiding upload temporaries. Failures throw GenericException carrying the name and the
 * system error.
 */
#include <Vorn/DateTime.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Net/Ftp/RootFolder.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace Vorn::Net::Ftp {

namespace {

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change it.
[[noreturn]] void fail(const char* what, const std::string& name)
{
    throw Vorn::GenericException(Vorn::format("%s | name=%s | error=%s", what, name.c_str(), std::strerror(errno)));
}

// The line of `ls -l` for an entry, the form FTP clients parse: type and permissions, links,
// owner, group, size, month, day, then the time (within half a year before `now`) or the year.
std::string listLine(const struct stat& info, const std::string& name, std::chrono::system_clock::time_point now)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string mode = S_ISDIR(info.st_mode) ? "d" : "-";
    // Shifts 6, 3 and 0 take the owner, group and other triples: mode 0644 gives "rw-r--r--".
    for (int shift = 6; shift >= 0; shift -= 3) {
        const unsigned bits = (info.st_mode >> shift) & 7u;
        mode += (bits & 4u) != 0 ? 'r' : '-';
        mode += (bits & 2u) != 0 ? 'w' : '-';
        mode += (bits & 1u) != 0 ? 'x' : '-';
    }
    // Only whole seconds of the modification time are kept.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec)));
    const Vorn::DateTime local(modified, false);
    constexpr auto kHalfYear = std::chrono::hours(24 * 183);
    // A time after `now` counts as not recent, so future entries show their year.
    const bool recent = modified <= now && now - modified < kHalfYear;
    const std::string when =
        recent ? Vorn::format("%02d:%02d", local.hour(), local.minute()) : Vorn::format(" %d", local.year());
    // Keeps the index into kMonths within 0..11 should DateTime report a month out of range.
    const int month = local.month() >= 1 && local.month() <= 12 ? local.month() : 1;
    // The year is formatted as " %d", so " 2023" fills the same five columns as "09:30".
    return Vorn::format("%s 1 ftp ftp %13lld %s %2d %5s %s", mode.c_str(), static_cast<long long>(info.st_size),
                        kMonths[month - 1], local.day(), when.c_str(), name.c_str());
}

} // namespace

RootFolder::RootFolder(std::string root) : m_root(std::move(root)) {}

RootFolder::Path RootFolder::resolve(const Path& current, const std::string& argument)
{
    Path path;
    // An empty argument also starts from `current`, so it resolves to the current folder.
    if (argument.empty() || (argument[0] != '/' && argument[0] != '\\')) {
        path = current;
    }
    size_t at = 0;
    // Runs while at <= size so the name after the last separator is handled too. "a/../b" from
    // {"x"}: "a" gives {x,a}, ".." gives {x}, "b" gives {x,b}. A trailing separator yields an
    // empty name, which is dropped.
    while (at <= argument.size()) {
        const size_t end = std::min(argument.find_first_of("/\\", at), argument.size());
        const std::string name = argument.substr(at, end - at);
        if (name == "..") {
            if (!path.empty()) {
                path.pop_back();
            }
        } else if (!name.empty() && name != ".") {
            path.push_back(name);
        }
        at = end + 1;
    }
    return path;
}

bool RootFolder::acceptableArgument(const std::string& argument)
{
    // The explicit length 3 keeps NUL in the set; a plain C string would end before it.
    return argument.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

std::string RootFolder::display(const Path& path)
{
    std::string text = "/";
    for (const std::string& name : path) {
        text += name + "/";
    }
    return text;
}

int RootFolder::openFolder(const Path& path, bool create) const
{
    // The caller owns the returned descriptor and must close it.
    Vorn::detail::UniqueFd folder(::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        fail("FTP root folder cannot be opened", m_root);
    }
    for (const std::string& name : path) {
        // O_NOFOLLOW on every single name: no link is followed anywhere along the path.
        int next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A concurrent mkdir of the same name is tolerated through EEXIST. The reopen keeps
        // O_NOFOLLOW, so a link placed there meanwhile is still refused.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                fail("Folder cannot be created", name);
            }
            next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            fail("Folder cannot be opened", name);
        }
        folder.reset(next);
    }
    return folder.release();
}

bool RootFolder::isUploadPart(const std::string& name)
{
    return name.starts_with(".upload-") && name.ends_with(".part");
}

void RootFolder::list(const Path& path, bool detailed, std::chrono::system_clock::time_point now,
                      const std::function<void(const std::string& line)>& emit) const
{
    Vorn::detail::UniqueFd folder(openFolder(path, false));
    // An O_PATH descriptor cannot be read, so "." is opened again for reading.
    Vorn::detail::UniqueFd readable(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0) {
        fail("Folder cannot be read", display(path));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(readable.get()), ::closedir);
    if (!dir) {
        fail("Folder cannot be read", display(path));
    }
    // Released only after fdopendir succeeds; from then on closedir closes the descriptor.
    readable.release();
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || isUploadPart(name)) {
            continue;
        }
        // Bare names include every entry type, not only files and folders.
        if (!detailed) {
            emit(name);
            continue;
        }
        struct stat info {};
        // Links are examined themselves, then skipped below as neither folder nor regular file.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // vanished meanwhile
        }
        const bool isFolder = S_ISDIR(info.st_mode);
        if (!isFolder && !S_ISREG(info.st_mode)) {
            continue;
        }
        emit(listLine(info, name, now));
    }
}

} // namespace Vorn::Net::Ftp
