/*
 * Answers machine queries on Linux from POSIX calls, /proc and /sys, and per-user or per-runtime
 * text files. Helpers parse these sources: the domain from the host name or the resolver's
 * canonical name, octal escapes in mountinfo, KEY=value lines, and Java version strings. The drive
 * list parses the mount table and keeps mounts that have a block device entry in /sys or a network
 * type; the root parameter lets a copied /proc and /sys tree stand in for the live ones. The
 * processor count is computed once under double-checked locking, with m_inited published by
 * release and read by acquire.
 */
#include <Vorn/System/SystemInfo.h>

#include <Vorn/Exception.h>
#include <Vorn/Net/Adapters.h>
#include <Vorn/System/WmiMap.h>
#include <Vorn/Win32Exception.h>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace Vorn::System {

// m_cpuCount is only meaningful once m_inited is true; init writes both under m_mutex.
int32_t SystemInfo::m_cpuCount = 0;
std::atomic<bool> SystemInfo::m_inited{false};
std::mutex SystemInfo::m_mutex;

namespace {

// Example: root "/srv/fake" and "/proc/self/mountinfo" give "/srv/fake/proc/self/mountinfo"; root
// "" or "/" leaves the path as it is.
std::string rootedPath(const std::string& root, const std::string& path)
{
    return (root.empty() || root == "/") ? path : root + path;
}

// Example: host "node7.lab.local" gives "lab.local". A name without a dot, or one ending in its
// first dot, is resolved instead, and the domain is the text after the first dot of the canonical
// name; no canonical name, or no dot in it, gives "".
std::string dnsDomain()
{
    const std::string host = [] {
        // Zeroed, and one byte is left out of the length, so the name stays terminated even when
        // gethostname truncates it.
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return std::string(name);
    }();
    if (auto dot = host.find('.'); dot != std::string::npos && dot + 1 < host.size())
        return host.substr(dot + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return {};
    std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : "";
    ::freeaddrinfo(result);
    auto dot = canonical.find('.');
    return dot == std::string::npos ? std::string() : canonical.substr(dot + 1);
}

bool isNetworkFileSystem(const std::string& type)
{
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "fuse.sshfs";
}

/// The mount table writes space, tab, newline and backslash as octal escapes ("\\040").
std::string unescapeMountField(const std::string& text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // Example: "/mnt/my\040disk": 0*64 + 4*8 + 0 = 32, a space, giving "/mnt/my disk". A
        // backslash without three digits after it is copied as it is.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            result += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

/// "1.8.0_292" → 1.8.0.292; "17.0.2" → 17.0.2; text after the numbers (such as "-ea") is dropped.
std::optional<Vorn::Version> javaVersion(std::string text)
{
    // '_' becomes '.' first, so "1.8.0_292" scans through to its end. The scan stops at the first
    // other character ("17-ea" gives "17"), and trailing dots are dropped ("11." gives "11").
    // Empty text, as when the release file or key is missing, gives nullopt.
    for (char& c : text)
        if (c == '_')
            c = '.';
    size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
        ++end;
    text.resize(end);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return Vorn::Version::fromString(text);
}

bool isExecutable(const std::filesystem::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// Only a line that begins exactly with "key=" matches, and the first one wins; a value wrapped in
// double quotes loses them (JAVA_VERSION="17.0.2" gives 17.0.2). An unopened file reads no lines
// and gives "".
std::string releaseValue(const std::filesystem::path& releaseFile, const std::string& key)
{
    std::ifstream in(releaseFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

std::vector<uint64_t> SystemInfo::macAddresses(bool ethernetOnly)
{
    constexpr uint32_t Ethernet = 6;
    std::vector<uint64_t> addresses;
    for (const Net::AdapterInfo& adapter : Net::Adapters::instance()->adapters()) {
        if (!ethernetOnly || adapter.type == Ethernet)
            addresses.push_back(adapter.macAddress);
    }
    return addresses;
}

// Example: "node7.lab.local" gives "node7"; a name without a dot is returned whole, since find
// gives npos.
std::string SystemInfo::computerName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        throw Win32Exception::lastError();
    std::string host(name);
    return host.substr(0, host.find('.'));
}

std::string SystemInfo::domainOrWorkgroupName()
{
    std::string domain = dnsDomain();
    return domain.empty() ? "WORKGROUP" : domain;
}

std::string SystemInfo::domainName()
{
    return dnsDomain();
}

std::vector<std::string> SystemInfo::queryWmi(std::string_view property, std::string_view query)
{
    return WmiMap("/").query(property, query);
}

// XDG_CONFIG_HOME counts only when it is absolute. A value beginning with "$HOME" gets the home
// folder in its place ("$HOME/Docs" gives home + "/Docs"); anything still not absolute, including
// a missing file or key, falls back to $HOME/Documents.
std::string SystemInfo::documentsPath()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        throw GenericException("Error getting documents path");
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        config = xdg;
    else
        config = std::string(home) + "/.config";
    std::string value = releaseValue(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR");
    if (value.rfind("$HOME", 0) == 0)
        value = home + value.substr(5);
    if (!value.empty() && value.front() == '/')
        return value;
    return std::string(home) + "/Documents";
}

std::string SystemInfo::fontsPath()
{
    std::error_code error;
    if (!std::filesystem::is_directory("/usr/share/fonts", error))
        throw GenericException("Error getting fonts path");
    return "/usr/share/fonts";
}

// CLOCK_BOOTTIME keeps counting while the machine is suspended. Example: 12 s and 345678901 ns
// give 12000 + 345 = 12345.
int64_t SystemInfo::tickCount()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint64_t SystemInfo::time()
{
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    constexpr uint64_t EpochDifference = 116444736000000000ULL;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Example: tv_sec 1 and tv_nsec 500 give 10000000 + 5 units, plus the epoch difference.
    return static_cast<uint64_t>(now.tv_sec) * 10000000ULL + static_cast<uint64_t>(now.tv_nsec) / 100 + EpochDifference;
}

std::optional<std::string> SystemInfo::javaExePathName(const Vorn::Version& minimum)
{
    const char* javaHome = std::getenv("JAVA_HOME");
    // An unset JAVA_HOME becomes "", which javaExePathNameIn skips.
    return javaExePathNameIn(minimum, javaHome != nullptr ? javaHome : "", "/usr/lib/jvm");
}

// Candidates are JAVA_HOME first, then the entries of jvmFolder in sorted path order; a missing
// jvmFolder only sets `error` and adds none. The result is the first candidate whose release
// file's JAVA_VERSION parses, is not below `minimum`, and has an executable regular bin/java,
// which need not be the newest runtime.
std::optional<std::string> SystemInfo::javaExePathNameIn(const Vorn::Version& minimum, const std::string& javaHome,
                                                         const std::string& jvmFolder)
{
    std::vector<std::filesystem::path> runtimes;
    if (!javaHome.empty())
        runtimes.emplace_back(javaHome);
    std::error_code error;
    std::vector<std::filesystem::path> installed;
    for (const auto& entry : std::filesystem::directory_iterator(jvmFolder, error))
        installed.push_back(entry.path());
    std::sort(installed.begin(), installed.end()); // directory order is arbitrary
    runtimes.insert(runtimes.end(), installed.begin(), installed.end());

    for (const std::filesystem::path& runtime : runtimes) {
        std::optional<Vorn::Version> version = javaVersion(releaseValue(runtime / "release", "JAVA_VERSION"));
        if (!version || *version < minimum)
            continue;
        std::filesystem::path java = runtime / "bin/java";
        if (isExecutable(java))
            return java.string();
    }
    return std::nullopt;
}

int SystemInfo::cpuCount()
{
    // The acquire load pairs with init's release store, so a true flag makes m_cpuCount visible
    // without the lock. The relaxed recheck under the mutex keeps two racing first callers from
    // both running init.
    if (!m_inited.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_mutex);
        if (!m_inited.load(std::memory_order_relaxed))
            init();
    }
    return m_cpuCount;
}

void SystemInfo::init()
{
    // The machine's logical processors, as the processor objects count them: not the share of
    // them this process may run on (a `taskset` would otherwise make two figures of one machine).
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the count is held at no less than 1.
    m_cpuCount = count > 0 ? static_cast<int32_t>(count) : 1;
    m_inited.store(true, std::memory_order_release);
}

std::vector<std::string> SystemInfo::getDriveLetters()
{
    return getDriveLettersIn("/");
}

std::vector<SystemInfo::Mount> SystemInfo::mounts(const std::string& root)
{
    std::ifstream in(rootedPath(root, "/proc/self/mountinfo"));
    if (!in)
        throw GenericException("Failed to get letters of drives.");
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::vector<Mount> result;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, mountRoot, mountPoint, field;
        fields >> id >> parent >> device >> mountRoot >> mountPoint;
        // Skips the optional fields up to the "-" separator; the file system type and the source
        // follow it.
        while (fields >> field && field != "-") {
        }
        Mount mount;
        mount.device = device;
        mount.mountPoint = unescapeMountField(mountPoint);
        fields >> mount.type >> mount.source;
        // Lines too short to have a mount point are dropped.
        if (!mount.mountPoint.empty())
            result.push_back(std::move(mount));
    }
    return result;
}

std::vector<std::string> SystemInfo::getDriveLettersIn(const std::string& root)
{
    std::vector<std::string> drives;
    for (Mount& mount : mounts(root)) {
        std::error_code error;
        // Example: device "8:1" is looked up as <root>/sys/dev/block/8:1.
        const bool block = std::filesystem::exists(rootedPath(root, "/sys/dev/block/" + mount.device), error);
        if (!block && !isNetworkFileSystem(mount.type))
            continue;
        // Trailing slashes are trimmed but "/" itself is kept: "/data/" gives "/data".
        while (mount.mountPoint.size() > 1 && mount.mountPoint.back() == '/')
            mount.mountPoint.pop_back();
        drives.push_back(std::move(mount.mountPoint));
    }
    return drives;
}

} // namespace Vorn::System
