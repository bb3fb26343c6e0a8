#pragma once

#include <Vorn/Export.h>
#include <Vorn/Version.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::System {

/// Facts about the machine: names, adapter addresses, WMI-style queries, folders, clocks,
/// processors, drives and an installed Java runtime. All operations are static and may run on
/// any thread.
class VORN_API SystemInfo {
public:
    SystemInfo() = delete;

    /// Hardware addresses of the adapters that are up (loopback left out), first byte most
    /// significant, 0 for an adapter without one; only Ethernet adapters when asked.
    static std::vector<uint64_t> macAddresses(bool ethernetOnly);
    /// The host name up to its first '.', spelled as the system has it.
    static std::string computerName();
    /// The host's DNS domain, or "WORKGROUP" when it has none.
    static std::string domainOrWorkgroupName();
    /// The host's DNS domain, or "" when it has none.
    static std::string domainName();
    /// The value of `property` for every object the query returns (see WmiMap); failures and
    /// queries this system cannot answer give an empty list.
    static std::vector<std::string> queryWmi(std::string_view property, std::string_view query);
    /// XDG_DOCUMENTS_DIR of the user's folder settings, else $HOME/Documents.
    /// Throws GenericException "Error getting documents path" without a home folder.
    static std::string documentsPath();
    /// The system's fonts folder. Throws GenericException "Error getting fonts path".
    static std::string fontsPath();
    /// Milliseconds since the system started.
    static int64_t tickCount();
    /// The current time in 100-nanosecond units since 1601-01-01 UTC.
    static uint64_t time();
    /// Full path of the java program of the first installed runtime at least as new as `minimum`.
    static std::optional<std::string> javaExePathName(const Vorn::Version& minimum);
    /// The same search over an explicit JAVA_HOME (may be empty) and runtime folder.
    static std::optional<std::string> javaExePathNameIn(const Vorn::Version& minimum, const std::string& javaHome,
                                                        const std::string& jvmFolder);
    /// Logical processors this process may run on, read once per process.
    static int cpuCount();
    /// Mount points of block devices and of network file systems, in mount order.
    /// Throws GenericException "Failed to get letters of drives." when they cannot be read.
    static std::vector<std::string> getDriveLetters();
    /// One mount of the mount table, as getDriveLetters chooses among them.
    struct Mount {
        std::string mountPoint;
        std::string device; // "major:minor"
        std::string type;
        std::string source;
    };
    /// Every mount of <root>/proc/self/mountinfo, in order; throws as getDriveLetters.
    static std::vector<Mount> mounts(const std::string& root);
    /// getDriveLetters over a machine whose /proc and /sys lie below `root`: a mount counts
    /// when <root>/sys/dev/block/<major:minor> exists or its type is nfs, nfs4, cifs, smb3 or
    /// fuse.sshfs.
    static std::vector<std::string> getDriveLettersIn(const std::string& root);

private:
    static void init();

    static int32_t m_cpuCount;
    static std::atomic<bool> m_inited;
    static std::mutex m_mutex;
};

} // namespace Vorn::System
