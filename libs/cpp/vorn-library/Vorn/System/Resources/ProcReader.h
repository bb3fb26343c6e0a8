#pragma once

#include <Vorn/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vorn::System::Resources {

/// Reads the load figures of the machine and its processes from /proc and /sys below a root
/// ("/" for the machine; tests use a fake tree). Every read answers an empty optional when the
/// figure is not available. Thread-safe: it holds only its root.
class VORN_API ProcReader {
public:
    explicit ProcReader(std::string root = "/");

    struct CpuTimes {
        uint64_t total = 0;
        uint64_t idle = 0; // idle and waiting for I/O
    };
    struct ProcessInfo {
        int pid = 0;
        std::string comm;    // the kernel's name, at most 15 characters
        std::string exeName; // base name of the executable, empty when unreadable
        uint64_t startTime = 0;
    };

    /// The first line of /proc/stat.
    std::optional<CpuTimes> cpuTimes() const;
    /// 100 × (MemTotal − MemAvailable) / MemTotal.
    std::optional<int32_t> memoryLoad() const;
    /// The whole disk (a partition counts as its disk) behind a mount point, as /proc/diskstats
    /// names it; empty for a mount without a block device.
    std::optional<std::string> diskOfMount(const std::string& mountPoint) const;
    /// Milliseconds the disk spent doing I/O (io_ticks of /proc/diskstats).
    std::optional<uint64_t> ioTicks(const std::string& disk) const;

    std::vector<ProcessInfo> processes() const;
    /// utime + stime in clock ticks.
    std::optional<uint64_t> cpuTicks(int pid) const;
    std::optional<int32_t> handleCount(int pid) const;
    /// Private_Clean + Private_Dirty + Swap of smaps_rollup, in bytes.
    std::optional<uint64_t> privateBytes(int pid) const;
    /// VmRSS, in bytes.
    std::optional<uint64_t> workingSet(int pid) const;

    /// The process an instance name stands for: "php" is the oldest process named php, "php#1"
    /// the next one by start time, and so on. A process is named by its comm or its
    /// executable's base name.
    static std::optional<int> findInstance(const std::vector<ProcessInfo>& processes, const std::string& instance);
    /// The processes whose comm or executable base name matches the pattern (fnmatch).
    static std::vector<int> matchPattern(const std::vector<ProcessInfo>& processes, const std::string& pattern);

    /// Clock ticks per second of the process times.
    static long clockTicks();

    const std::string& root() const { return m_root; }

private:
    std::string path(const std::string& absolute) const;
    std::string read(const std::string& absolute) const;

    std::string m_root;
};

} // namespace Vorn::System::Resources
