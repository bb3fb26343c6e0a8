#include <Vorn/Data/RegistryStore.h>
#include <Vorn/detail/UniqueFd.h>
#include <Vorn/detail/WriteAll.h>
#include <Vorn/Encoding/Base64.h>
#include <Vorn/ErrorMap.h>
#include <Vorn/Json.h>
#include <Vorn/Strings.h>

#include <utf8cpp/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Vorn::Data {

namespace {

constexpr const char* kValuesFile = ".values.json";

using Vorn::detail::UniqueFd;

constexpr const char* kLockFile = ".lock";
/// A deleted key's folder while it is emptied: a name no key folder has (a key name's leading
/// '.' is encoded) and that no lookup finds.
constexpr const char* kDeletedPrefix = ".deleted.";

uint32_t codeOf(int err)
{
    return ErrorMap::toWindows(err);
}

/// Waits for `take` to succeed until the deadline: woken whenever a descriptor of the lock file is
/// closed (a writer closes its descriptor to release the lock, and a writer that dies has it closed),
/// and at least every few milliseconds in case such a close went unseen. `take` returns 0, or the
/// errno of the attempt.
uint32_t waitForLock(int fd, std::chrono::steady_clock::time_point deadline, const std::function<int()>& take)
{
    UniqueFd closes;
    bool watched = false;
    for (;;) {
        const int err = take();
        if (err == 0) {
            return RegError::Ok;
        }
        if (err != EWOULDBLOCK && err != EAGAIN && err != EACCES && err != EINTR) {
            return codeOf(err);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return RegError::Timeout;
        }
        if (!watched) {
            // Watched only once the lock is seen taken; a close between that attempt and the watch
            // is caught by the retry that follows at once. Without a watch (no inotify instance
            // left, no /proc) the wait polls.
            watched = true;
            closes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (closes.get() >= 0 && ::inotify_add_watch(closes.get(), self.c_str(), IN_CLOSE) < 0) {
                closes.reset();
            }
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        const int wait = static_cast<int>(std::min<long long>(left, 20));
        if (closes.get() >= 0) {
            pollfd ready{closes.get(), POLLIN, 0};
            if (::poll(&ready, 1, wait) > 0) {
                char events[4096];
                while (::read(closes.get(), events, sizeof events) > 0) {
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
}

/// A write lock (OFD record lock) on `length` bytes at `offset` of the description `fd`: 0, or errno.
int lockRange(int fd, off_t offset, off_t length, short type = F_WRLCK)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : errno;
}

/// The writers' lock of one key folder: an exclusive flock on the folder's own 0600 lock file,
/// waited for at most a time limit. Never a lock on the folder itself: any local user may open a
/// folder others can read, and its lock would stall every writer (and reader) of the key.
/// Writers are served in turn: each draws a ticket (a counter in the lock file's first bytes,
/// under a record lock) and, in the same step, locks the byte of its ticket, which it holds until
/// it is done; then it waits until it can lock the byte of the ticket before its own, that is until
/// the writer ahead of it is done or gone (a process that dies lets go of its locks). The flock
/// taken after that is what excludes: a writer ahead that gave up waiting lets its follower on
/// early, and then only the order suffers.
class WriteLock {
public:
    /// Check `code()` before use: 0 when the lock is held.
    WriteLock(int dirFd, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const int fd = ::openat(dirFd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_code = errno == ENOENT ? RegError::KeyDeleted : codeOf(errno);
            return;
        }
        m_fd.reset(fd);
        uint64_t ticket = 0;
        m_code = drawTicket(deadline, ticket);
        if (m_code == RegError::Ok) {
            m_code = waitForTurn(dirFd, deadline, ticket);
        }
        if (m_code == RegError::Ok) {
            m_code = waitForLock(fd, deadline, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
        }
        if (m_code != RegError::Ok) {
            m_fd.reset(); // lets go of the ticket's byte too: the writer behind moves up
        }
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    uint32_t code() const { return m_code; }

private:
    static constexpr off_t counterBytes = sizeof(uint64_t);
    /// Ticket bytes lie past the counter, one per ticket modulo this many writers waiting at once.
    static constexpr off_t ticketBytes = off_t{1} << 20;

    static off_t ticketOffset(uint64_t ticket) { return counterBytes + static_cast<off_t>(ticket % ticketBytes); }

    uint32_t drawTicket(std::chrono::steady_clock::time_point deadline, uint64_t& ticket)
    {
        const int fd = m_fd.get();
        if (const uint32_t code = waitForLock(fd, deadline, [fd] { return lockRange(fd, 0, counterBytes); });
            code != RegError::Ok) {
            return code;
        }
        uint64_t last = 0;
        const ssize_t got = ::pread(fd, &last, sizeof last, 0);
        ticket = (got == static_cast<ssize_t>(sizeof last) ? last : 0) + 1;
        uint32_t code = RegError::Ok;
        if (::pwrite(fd, &ticket, sizeof ticket, 0) != static_cast<ssize_t>(sizeof ticket)) {
            code = codeOf(errno);
        } else if (const int err = lockRange(fd, ticketOffset(ticket), 1); err != 0) {
            code = codeOf(err);
        }
        lockRange(fd, 0, counterBytes, F_UNLCK);
        return code;
    }

    uint32_t waitForTurn(int dirFd, std::chrono::steady_clock::time_point deadline, uint64_t ticket)
    {
        // Another description of the file: record locks of one description never conflict.
        UniqueFd ahead(::openat(dirFd, kLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (ahead.get() < 0) {
            return errno == ENOENT ? RegError::KeyDeleted : codeOf(errno);
        }
        const off_t previous = ticketOffset(ticket - 1);
        const int fd = ahead.get();
        return waitForLock(m_fd.get(), deadline, [fd, previous] { return lockRange(fd, previous, 1); });
        // Closing `ahead` lets the previous ticket's byte go again.
    }

    UniqueFd m_fd; // closing it releases the lock and the ticket's byte
    uint32_t m_code = RegError::Ok;
};

const char* hiveFolder(Hive hive)
{
    switch (hive) {
    case Hive::LocalMachine:
        return "machine";
    case Hive::CurrentUser:
        return "user";
    case Hive::ClassesRoot:
        return "classes";
    case Hive::Users:
        return "users";
    case Hive::CurrentConfig:
        return "config";
    }
    return "unknown";
}

// The current user's hive is private; the others are readable by every user, as the machine's are.
mode_t folderMode(Hive hive)
{
    return hive == Hive::CurrentUser ? 0700 : 0755;
}
mode_t fileMode(Hive hive)
{
    return hive == Hive::CurrentUser ? 0600 : 0644;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && toLower(a) == toLower(b);
}

/// A key name as a folder name: '%', '/' and a leading '.' are percent-encoded, so a name can
/// never leave its parent's folder nor collide with the value files.
uint32_t encodeName(const std::string& name, std::string& folder)
{
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        return RegError::InvalidParameter;
    }
    folder.clear();
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            folder += "%25";
        } else if (c == '/') {
            folder += "%2F";
        } else if (c == '.' && i == 0) {
            folder += "%2E";
        } else {
            folder += c;
        }
    }
    return RegError::Ok;
}

std::string decodeName(const std::string& folder)
{
    std::string name;
    for (size_t i = 0; i < folder.size(); ++i) {
        unsigned value = 0;
        if (folder[i] == '%' && i + 2 < folder.size() &&
            std::from_chars(folder.data() + i + 1, folder.data() + i + 3, value, 16).ptr == folder.data() + i + 3) {
            name += static_cast<char>(value);
            i += 2;
        } else {
            name += folder[i];
        }
    }
    return name;
}

/// Makes a folder with exactly `mode`, whatever the process's umask (the machine's hives are
/// readable by every user).
uint32_t makeFolder(int dirFd, const std::string& name, mode_t mode)
{
    if (::mkdirat(dirFd, name.c_str(), mode) != 0) {
        return codeOf(errno);
    }
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
    }
    return RegError::Ok;
}

/// Opens the hive's folder, creating the registry root and the hive when asked.
uint32_t openHive(const std::string& root, Hive hive, bool create, UniqueFd& out)
{
    const std::string path = root + "/" + hiveFolder(hive);
    if (create) {
        std::string partial;
        size_t pos = 0;
        // Create the root's missing parents, then the hive with its own mode.
        while ((pos = root.find('/', pos + 1)) != std::string::npos) {
            partial = root.substr(0, pos);
            makeFolder(AT_FDCWD, partial, 0755);
        }
        makeFolder(AT_FDCWD, root, 0755);
        makeFolder(AT_FDCWD, path, folderMode(hive));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? RegError::NotFound : codeOf(errno);
    }
    out.reset(fd);
    return RegError::Ok;
}

/// Opens the folder of a key, one component at a time and never through a symbolic link.
uint32_t openKeyFolder(const std::string& root, const RegistryStore::Key& key, bool createHive, UniqueFd& out)
{
    UniqueFd fd;
    if (const uint32_t code = openHive(root, key.hive, createHive, fd); code != RegError::Ok) {
        return code == RegError::NotFound && !key.folders.empty() ? RegError::KeyDeleted : code;
    }
    for (const std::string& folder : key.folders) {
        const int next = ::openat(fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return errno == ENOENT ? RegError::KeyDeleted : codeOf(errno);
        }
        fd.reset(next);
    }
    out = std::move(fd);
    return RegError::Ok;
}

/// Whether a lock taken on the open folder of `key` guards the key: 0 when the lock is held and the
/// folder is still the one the key's path names. A delete moves the key's folder aside before it
/// empties it, so a writer that opened the folder earlier learns here, under the lock, that the
/// key is gone (1018) instead of writing into a folder about to be removed, or keeping it alive.
uint32_t lockGuardsKey(uint32_t lockCode, const std::string& root, const RegistryStore::Key& key, int dirFd)
{
    if (lockCode != RegError::Ok || key.folders.empty()) {
        return lockCode; // a hive's folder is never deleted
    }
    UniqueFd current;
    if (const uint32_t code = openKeyFolder(root, key, false, current); code != RegError::Ok) {
        return code == RegError::NotFound ? RegError::KeyDeleted : code;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(dirFd, &held) != 0 || ::fstat(current.get(), &named) != 0) {
        return codeOf(errno);
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? RegError::Ok : RegError::KeyDeleted;
}

bool isKeyFolder(int dirFd, const char* name)
{
    if (name[0] == '.') {
        return false; // ".", "..", the value file and its temporary files
    }
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/// Calls `visit` with the name of every entry of an open folder; the errno code when it cannot
/// be read.
uint32_t forEachEntry(int dirFd, const std::function<void(const char*)>& visit)
{
    const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        return codeOf(errno);
    }
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
        ::close(dupFd);
        return codeOf(errno);
    }
    ::rewinddir(dir); // the duplicate shares the position an earlier listing left at the end
    while (const dirent* entry = ::readdir(dir)) {
        visit(entry->d_name);
    }
    ::closedir(dir);
    return RegError::Ok;
}

/// Empties and removes a key folder that a delete moved aside. A writer that opened the folder
/// before the move may still make a lock file in it (and then finds the key gone): the removal
/// is tried again for each such late file. What is still left is removed by the parent's next delete.
void removeDeletedFolder(int parentFd, const std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            return;
        }
        forEachEntry(folder.get(), [&](const char* entry) {
            if (std::string_view(entry) != "." && std::string_view(entry) != "..") {
                ::unlinkat(folder.get(), entry, 0); // only files: a deleted key had no sub-keys
            }
        });
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) {
            return;
        }
    }
}

/// Removes what deletes of the open key folder's children left aside; the caller holds the
/// folder's lock, under which every delete of a child runs.
void removeDeletedLeftovers(int dirFd)
{
    std::vector<std::string> leftovers;
    forEachEntry(dirFd, [&](const char* entry) {
        if (std::string_view(entry).rfind(kDeletedPrefix, 0) == 0) {
            leftovers.emplace_back(entry);
        }
    });
    for (const std::string& name : leftovers) {
        removeDeletedFolder(dirFd, name);
    }
}

/// Every sub-key folder name of an open key folder.
uint32_t listKeyFolders(int dirFd, std::vector<std::string>& folders)
{
    return forEachEntry(dirFd, [&](const char* name) {
        if (isKeyFolder(dirFd, name)) {
            folders.emplace_back(name);
        }
    });
}

/// The folder of the child named `folder` (exact spelling first, then ignoring ASCII case).
uint32_t findChild(int dirFd, const std::string& folder, std::string& actual)
{
    if (isKeyFolder(dirFd, folder.c_str())) {
        actual = folder;
        return RegError::Ok;
    }
    std::vector<std::string> folders;
    if (const uint32_t code = listKeyFolders(dirFd, folders); code != RegError::Ok) {
        return code;
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& candidate : folders) {
        if (equalsIgnoreCase(candidate, folder)) {
            actual = candidate;
            return RegError::Ok;
        }
    }
    return RegError::NotFound;
}

const char* typeName(uint32_t type)
{
    switch (type) {
    case RegType::Sz:
        return "REG_SZ";
    case RegType::ExpandSz:
        return "REG_EXPAND_SZ";
    case RegType::Binary:
        return "REG_BINARY";
    case RegType::Dword:
        return "REG_DWORD";
    case RegType::MultiSz:
        return "REG_MULTI_SZ";
    case RegType::Qword:
        return "REG_QWORD";
    default:
        return nullptr;
    }
}

bool typeFromName(std::string_view name, uint32_t& type)
{
    for (const uint32_t candidate :
         {RegType::Sz, RegType::ExpandSz, RegType::Binary, RegType::Dword, RegType::MultiSz, RegType::Qword}) {
        if (name == typeName(candidate)) {
            type = candidate;
            return true;
        }
    }
    return false;
}

/// Binary data is stored as padded standard Base64 of whole groups; text of any other length is damage.
bool decodeBinary(const std::string& text, std::string& bytes)
{
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes = Encoding::base64Decode(text); // throws on damage; the caller maps that to an unreadable file
    return true;
}

bool parseNumber(std::string_view text, uint64_t& number)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), number);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

/// The value file's text with every byte that is not part of well-formed UTF-8 (names and texts are
/// bytes) written as the escape \udcXX of that byte, the form Python's "surrogateescape" reads back:
/// the file stays JSON that any reader takes, and nothing in it is lost. Such a byte can only lie
/// inside a string, as everything else the file holds is ASCII.
std::string escapeBytesNotUtf8(const std::string& text)
{
    std::string out;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* bad = utf8::find_invalid(p, end);
        out.append(p, bad);
        if (bad == end) {
            break;
        }
        char escape[7];
        std::snprintf(escape, sizeof escape, "\\u%04x", 0xDC00u | static_cast<unsigned char>(*bad));
        out.append(escape, 6);
        p = bad + 1;
    }
    return out;
}

/// The text of a value file with each escape \udc80 to \udcff that stands alone (not the second
/// half of a pair) turned back into its byte, inside strings only; everything else unchanged.
std::string unescapeBytes(const std::string& text)
{
    if (text.find("\\udc") == std::string::npos && text.find("\\uDC") == std::string::npos) {
        return text;
    }
    auto hexUnit = [&](size_t at, unsigned& unit) {
        if (at + 4 > text.size()) {
            return false;
        }
        const auto result = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
        return result.ec == std::errc() && result.ptr == text.data() + at + 4;
    };
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    bool afterHighHalf = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!inString || c != '\\' || i + 1 >= text.size()) {
            if (c == '"') {
                inString = !inString;
            }
            afterHighHalf = false;
            out += c;
            ++i;
            continue;
        }
        unsigned unit = 0;
        if (text[i + 1] == 'u' && hexUnit(i + 2, unit)) {
            if (unit >= 0xDC80 && unit <= 0xDCFF && !afterHighHalf) {
                out += static_cast<char>(unit & 0xFF);
            } else {
                out.append(text, i, 6);
            }
            afterHighHalf = unit >= 0xD800 && unit <= 0xDBFF;
            i += 6;
            continue;
        }
        afterHighHalf = false;
        out.append(text, i, 2);
        i += 2;
    }
    return out;
}

std::string serialise(const std::vector<RegValue>& values)
{
    Json::Object document;
    for (const RegValue& value : values) {
        Json::Object entry;
        entry.add("type", typeName(value.type));
        switch (value.type) {
        case RegType::Sz:
        case RegType::ExpandSz:
            entry.add("data", value.data);
            break;
        case RegType::Binary:
            entry.add("data", Encoding::base64Encode(value.data));
            break;
        case RegType::Dword:
            entry.add("data", static_cast<unsigned long long>(value.number));
            break;
        // A decimal text keeps all 64 bits exact for every reader.
        case RegType::Qword:
            entry.add("data", std::to_string(value.number));
            break;
        case RegType::MultiSz:
            entry.add("data", value.list);
            break;
        }
        document.addJson(value.name, entry.toJson());
    }
    return escapeBytesNotUtf8(document.toJson()) + "\n";
}

bool deserialise(const std::string& text, std::vector<RegValue>& values)
{
    try {
        const Variant document = Json::parse(unescapeBytes(text));
        if (!document.isMap()) {
            return false;
        }
        for (const auto& member : document) {
            const Variant& entry = member.value();
            RegValue value;
            value.name = member.key();
            if (!entry.isMap() || !entry.contains("type") || !entry.contains("data") || !entry["type"].isString() ||
                !typeFromName(entry["type"].string(), value.type)) {
                return false;
            }
            const Variant& data = entry["data"];
            bool ok = false;
            switch (value.type) {
            case RegType::Sz:
            case RegType::ExpandSz:
                ok = data.isString();
                value.data = ok ? std::string(data.string()) : std::string();
                break;
            case RegType::Binary:
                ok = data.isString() && decodeBinary(std::string(data.string()), value.data);
                break;
            case RegType::Dword:
                ok = data.isInteger() && static_cast<int64_t>(data) >= 0;
                value.number = ok ? static_cast<uint64_t>(static_cast<int64_t>(data)) : 0;
                break;
            case RegType::Qword:
                ok = data.isString() && parseNumber(data.string(), value.number);
                break;
            case RegType::MultiSz:
                ok = data.isVector();
                for (uint64_t i = 0; ok && i < data.size(); ++i) {
                    ok = data[static_cast<int>(i)].isString();
                    value.list.push_back(ok ? std::string(data[static_cast<int>(i)].string()) : std::string());
                }
                break;
            }
            if (!ok) {
                return false;
            }
            values.push_back(std::move(value));
        }
        return true;
    } catch (const std::exception&) {
        return false; // not JSON, or not the value file's form
    }
}

/// Reads the value file of an open, locked key folder; a missing file is an empty key.
uint32_t readValues(int dirFd, std::vector<RegValue>& values)
{
    const int fd = ::openat(dirFd, kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? RegError::Ok : codeOf(errno);
    }
    UniqueFd file(fd);
    std::string text;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return codeOf(errno);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return deserialise(text, values) ? RegError::Ok : RegError::RegistryCorrupt;
}

/// Removes the temporary value files of writers that died midway. Writers make them only under
/// the key's lock, which the caller holds: any other than its own is stale.
void removeStaleTemporaries(int dirFd, const std::string& own)
{
    const std::string prefix = std::string(kValuesFile) + ".";
    forEachEntry(dirFd, [&](const char* entry) {
        const std::string name = entry;
        if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0 && name != own) {
            ::unlinkat(dirFd, entry, 0);
        }
    });
}

/// Replaces the value file of an open, exclusively locked key folder: temporary file, fsync, rename, fsync.
uint32_t writeValues(int dirFd, Hive hive, std::vector<RegValue> values)
{
    std::sort(values.begin(), values.end(), [](const RegValue& a, const RegValue& b) { return a.name < b.name; });
    const std::string text = serialise(values);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string tempName;
    UniqueFd file;
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        tempName = std::string(kValuesFile) + "." + std::to_string(random() % 1000000000ULL);
        const int fd =
            ::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(hive));
        if (fd >= 0) {
            file.reset(fd);
        } else if (errno != EEXIST) {
            return errno == ENOENT ? RegError::KeyDeleted : codeOf(errno);
        }
    }
    if (file.get() < 0) {
        return codeOf(EEXIST);
    }
    ::fchmod(file.get(), fileMode(hive));
    removeStaleTemporaries(dirFd, tempName);
    uint32_t code = RegError::Ok;
    if (const int err = Vorn::detail::writeAll(file.get(), text.data(), text.size()); err != 0) {
        code = codeOf(err);
    }
    if (code == RegError::Ok && ::fsync(file.get()) != 0) {
        code = codeOf(errno);
    }
    file.reset();
    if (code == RegError::Ok && ::renameat(dirFd, tempName.c_str(), dirFd, kValuesFile) != 0) {
        code = codeOf(errno);
    }
    if (code != RegError::Ok) {
        ::unlinkat(dirFd, tempName.c_str(), 0);
        return code;
    }
    ::fsync(dirFd);
    return RegError::Ok;
}

std::vector<RegValue>::iterator findValue(std::vector<RegValue>& values, const std::string& name)
{
    const auto exact = std::find_if(values.begin(), values.end(), [&](const RegValue& v) { return v.name == name; });
    if (exact != values.end()) {
        return exact;
    }
    return std::find_if(values.begin(), values.end(),
                        [&](const RegValue& v) { return equalsIgnoreCase(v.name, name); });
}

} // namespace

RegistryStore::RegistryStore(std::string root, std::chrono::milliseconds lockTimeout)
    : m_root(std::move(root)), m_lockTimeout(lockTimeout)
{
}

std::string RegistryStore::defaultRoot()
{
    if (const char* root = std::getenv("VORN_REGISTRY_ROOT"); root != nullptr && root[0] != '\0') {
        return root;
    }
    if (::geteuid() == 0) {
        return "/var/lib/vorn/registry";
    }
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::string(data) + "/vorn/registry";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share/vorn/registry";
}

uint32_t RegistryStore::openKey(const Key& parent, const std::string& name, Key& child) const
{
    std::string folder;
    if (const uint32_t code = encodeName(name, folder); code != RegError::Ok) {
        return code;
    }
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, parent, false, dir); code != RegError::Ok) {
        return code;
    }
    std::string actual;
    if (const uint32_t code = findChild(dir.get(), folder, actual); code != RegError::Ok) {
        return code;
    }
    child = parent;
    child.folders.push_back(actual);
    return RegError::Ok;
}

uint32_t RegistryStore::createKey(const Key& parent, const std::string& name, Key& child) const
{
    std::string folder;
    if (const uint32_t code = encodeName(name, folder); code != RegError::Ok) {
        return code;
    }
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, parent, true, dir); code != RegError::Ok) {
        return code;
    }
    std::string actual;
    // A key that exists is opened as it is: only making one takes its parent's lock.
    uint32_t code = findChild(dir.get(), folder, actual);
    if (code == RegError::NotFound) {
        WriteLock lock(dir.get(), m_lockTimeout);
        if (const uint32_t locked = lockGuardsKey(lock.code(), m_root, parent, dir.get()); locked != RegError::Ok) {
            return locked;
        }
        code = findChild(dir.get(), folder, actual);
        if (code == RegError::NotFound) {
            if (const uint32_t made = makeFolder(dir.get(), folder, folderMode(parent.hive)); made != RegError::Ok) {
                return made;
            }
            actual = folder;
            code = RegError::Ok;
        }
    }
    if (code != RegError::Ok) {
        return code;
    }
    child = parent;
    child.folders.push_back(actual);
    return RegError::Ok;
}

uint32_t RegistryStore::checkWritable(const Key& key) const
{
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, key, key.folders.empty(), dir); code != RegError::Ok) {
        return code;
    }
    return ::faccessat(dir.get(), ".", W_OK, AT_EACCESS) == 0 ? RegError::Ok : RegError::AccessDenied;
}

uint32_t RegistryStore::deleteKey(const Key& parent, const std::string& name) const
{
    std::string folder;
    if (const uint32_t code = encodeName(name, folder); code != RegError::Ok) {
        return code;
    }
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, parent, false, dir); code != RegError::Ok) {
        return code == RegError::KeyDeleted ? RegError::Ok : code;
    }
    WriteLock lock(dir.get(), m_lockTimeout);
    if (const uint32_t code = lockGuardsKey(lock.code(), m_root, parent, dir.get()); code != RegError::Ok) {
        return code == RegError::KeyDeleted ? RegError::Ok : code;
    }
    removeDeletedLeftovers(dir.get());
    std::string actual;
    if (const uint32_t code = findChild(dir.get(), folder, actual); code != RegError::Ok) {
        return code == RegError::NotFound ? RegError::Ok : code;
    }
    const int childFd = ::openat(dir.get(), actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd < 0) {
        return errno == ENOENT ? RegError::Ok : codeOf(errno);
    }
    UniqueFd child(childFd);
    WriteLock childLock(child.get(), m_lockTimeout);
    if (childLock.code() != RegError::Ok) {
        return childLock.code();
    }
    std::vector<std::string> subKeys;
    if (const uint32_t code = listKeyFolders(child.get(), subKeys); code != RegError::Ok) {
        return code;
    }
    if (!subKeys.empty()) {
        return RegError::AccessDenied;
    }
    if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) {
        return RegError::AccessDenied;
    }
    removeDeletedLeftovers(child.get());
    // One atomic step deletes the key: its folder moves aside, where no lookup finds it and every
    // writer already in it finds the key gone once it has the lock. Emptying the folder comes
    // after; a late writer's lock file can delay that, never undo the delete.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string aside;
    for (int attempt = 0;; ++attempt) {
        aside = kDeletedPrefix + std::to_string(random() % 1000000000ULL);
        if (::renameat2(dir.get(), actual.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
            break;
        }
        if (errno != EEXIST || attempt == 100) {
            return errno == ENOENT ? RegError::Ok : codeOf(errno);
        }
    }
    removeDeletedFolder(dir.get(), aside);
    return RegError::Ok;
}

uint32_t RegistryStore::subKeyNames(const Key& key, std::vector<std::string>& names) const
{
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, key, false, dir); code != RegError::Ok) {
        // A hive nobody has written to yet is empty.
        return code == RegError::NotFound && key.folders.empty() ? (names.clear(), RegError::Ok) : code;
    }
    std::vector<std::string> folders;
    if (const uint32_t code = listKeyFolders(dir.get(), folders); code != RegError::Ok) {
        return code;
    }
    names.clear();
    for (const std::string& folder : folders) {
        names.push_back(decodeName(folder));
    }
    std::sort(names.begin(), names.end());
    return RegError::Ok;
}

uint32_t RegistryStore::values(const Key& key, std::vector<RegValue>& values) const
{
    UniqueFd dir;
    values.clear();
    if (const uint32_t code = openKeyFolder(m_root, key, false, dir); code != RegError::Ok) {
        return code == RegError::NotFound && key.folders.empty() ? RegError::Ok : code;
    }
    if (const uint32_t code = readValues(dir.get(), values); code != RegError::Ok) {
        return code;
    }
    std::sort(values.begin(), values.end(), [](const RegValue& a, const RegValue& b) { return a.name < b.name; });
    return RegError::Ok;
}

uint32_t RegistryStore::queryValue(const Key& key, const std::string& name, RegValue& value) const
{
    std::vector<RegValue> all;
    if (const uint32_t code = values(key, all); code != RegError::Ok) {
        return code;
    }
    const auto found = findValue(all, name);
    if (found == all.end()) {
        return RegError::NotFound;
    }
    value = std::move(*found);
    return RegError::Ok;
}

uint32_t RegistryStore::setValue(const Key& key, const RegValue& value) const
{
    if (typeName(value.type) == nullptr) {
        return RegError::InvalidParameter;
    }
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, key, key.folders.empty(), dir); code != RegError::Ok) {
        return code;
    }
    WriteLock lock(dir.get(), m_lockTimeout);
    if (const uint32_t code = lockGuardsKey(lock.code(), m_root, key, dir.get()); code != RegError::Ok) {
        return code;
    }
    std::vector<RegValue> all;
    if (const uint32_t code = readValues(dir.get(), all); code != RegError::Ok) {
        return code;
    }
    const auto found = findValue(all, value.name);
    if (found == all.end()) {
        all.push_back(value);
    } else {
        const std::string spelling = found->name;
        *found = value;
        found->name = spelling;
    }
    return writeValues(dir.get(), key.hive, std::move(all));
}

uint32_t RegistryStore::deleteValue(const Key& key, const std::string& name) const
{
    UniqueFd dir;
    if (const uint32_t code = openKeyFolder(m_root, key, false, dir); code != RegError::Ok) {
        return code;
    }
    WriteLock lock(dir.get(), m_lockTimeout);
    if (const uint32_t code = lockGuardsKey(lock.code(), m_root, key, dir.get()); code != RegError::Ok) {
        return code;
    }
    std::vector<RegValue> all;
    if (const uint32_t code = readValues(dir.get(), all); code != RegError::Ok) {
        return code;
    }
    const auto found = findValue(all, name);
    if (found == all.end()) {
        return RegError::NotFound;
    }
    all.erase(found);
    return writeValues(dir.get(), key.hive, std::move(all));
}

} // namespace Vorn::Data
