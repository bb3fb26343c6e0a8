/*
 * Stores crash information as a fixed 1,024-byte little-endian record and reads it back, and
 * guards the reader that deletes such files. encode zeroes the record and copies fields into it at
 * fixed offsets without allocating. decode checks the magic, the version and the signal range
 * before it copies anything. load accepts only a "tmp-….dat" name directly inside this user's
 * private "vorn-XXXXXX" temp folder, refuses links, checks type and owner, reads up to 1,024
 * bytes, unlinks the file and then decodes.
 */
#include <Vorn/System/RuntimeDir.h>
#include <VornPlatform/CrashReporting/CrashInfoFile.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VornPlatform::CrashReporting {

namespace {

constexpr char kMagic[4] = {'V', 'C', 'R', 'I'};
// The header is six 4-byte fields (6 × 4 = 24), so siginfo_t starts at 24; 24 + 128 gives 152 for
// gregs.
constexpr size_t kSiginfoAt = 24;
constexpr size_t kGregsAt = 152;
// 152 + 23 × 8 = 336 for the fxsave area.
constexpr size_t kFpregsAt = 336;
constexpr uint32_t kHasContext = 1;

static_assert(sizeof(siginfo_t) == 128, "the file holds a 128-byte siginfo_t");
// 336 + 512 = 848, which leaves 176 bytes of padding in the 1,024.
static_assert(kFpregsAt + 512 <= CrashInfoFile::Size, "the layout fits the file");

// Least significant byte first: 0x01020304 becomes 04 03 02 01.
void put32(unsigned char* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint32_t get32(const unsigned char* at)
{
    uint32_t value = 0;
    // Walks from byte 3 down, so byte 0 ends up lowest and put32's order is undone.
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

/// A private folder made by RuntimeDir::createProcessTemp: "<temp base>/vorn-XXXXXX", a real
/// directory of this user that no one else may enter.
bool isPrivateTempFolder(const std::string& folder)
{
    std::string base = Vorn::System::RuntimeDir::tempBase();
    // "/tmp/" and "/tmp" give the same prefix; a root of "/" stays and becomes empty below, so the
    // prefix is "/vorn-" and not "//vorn-".
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    const std::string prefix = (base == "/" ? std::string() : base) + "/vorn-";
    // Exactly six characters must follow the prefix, as in the XXXXXX template; only their number
    // is checked, not what they are.
    if (folder.size() != prefix.size() + 6 || folder.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    struct stat status {};
    // lstat makes a link to a directory fail S_ISDIR; the folder must grant no group or other
    // permission bits.
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

} // namespace

void CrashInfoFile::encode(const CrashInfo& info, unsigned char (&bytes)[Size])
{
    // Zeroing first makes the padding and any unused bytes predictable.
    std::memset(bytes, 0, Size);
    std::memcpy(bytes, kMagic, sizeof kMagic);
    put32(bytes + 4, Version);
    put32(bytes + 8, info.pid);
    put32(bytes + 12, info.tid);
    put32(bytes + 16, static_cast<uint32_t>(info.signo));
    put32(bytes + 20, info.hasContext ? kHasContext : 0);
    std::memcpy(bytes + kSiginfoAt, &info.info, sizeof info.info);
    std::memcpy(bytes + kGregsAt, info.gregs.data(), sizeof info.gregs);
    std::memcpy(bytes + kFpregsAt, info.fpregs.data(), info.fpregs.size());
}

std::unique_ptr<CrashInfo> CrashInfoFile::decode(const unsigned char* bytes, size_t size)
{
    if (bytes == nullptr || size < Size || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        get32(bytes + 4) != Version) {
        return nullptr;
    }
    auto info = std::make_unique<CrashInfo>();
    info->pid = get32(bytes + 8);
    info->tid = get32(bytes + 12);
    info->signo = static_cast<int32_t>(get32(bytes + 16));
    info->hasContext = (get32(bytes + 20) & kHasContext) != 0;
    // A signal outside 1..NSIG-1 is rejected even when the magic and version match.
    if (info->signo <= 0 || info->signo >= NSIG) {
        return nullptr;
    }
    std::memcpy(&info->info, bytes + kSiginfoAt, sizeof info->info);
    std::memcpy(info->gregs.data(), bytes + kGregsAt, sizeof info->gregs);
    std::memcpy(info->fpregs.data(), bytes + kFpregsAt, info->fpregs.size());
    return info;
}

bool CrashInfoFile::isCrashFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string name = path.substr(slash + 1);
    // Over 8 characters, so something lies between "tmp-" and ".dat"; ".." is refused.
    if (name.size() <= 8 || name.compare(0, 4, "tmp-") != 0 || name.compare(name.size() - 4, 4, ".dat") != 0 ||
        name.find("..") != std::string::npos) {
        return false;
    }
    return isPrivateTempFolder(path.substr(0, slash));
}

std::unique_ptr<CrashInfo> CrashInfoFile::load(const std::string& path)
{
    if (path.empty() || !isCrashFile(path)) {
        return nullptr;
    }
    // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status {};
    unsigned char bytes[Size];
    size_t got = 0;
    // Only a regular file of this user is read and unlinked; anything else is left where it is.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
        while (got < Size) {
            const ssize_t n = ::read(fd, bytes + got, Size - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Read or not, a crash file has done its work once the dump writer looked at it.
        ::unlink(path.c_str());
    }
    ::close(fd);
    // With a short read or a failed check, got is below Size (0 when nothing was read), so decode
    // returns null and never looks at unread bytes.
    return decode(bytes, got);
}

} // namespace VornPlatform::CrashReporting
