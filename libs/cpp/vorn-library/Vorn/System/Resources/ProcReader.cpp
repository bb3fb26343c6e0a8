/*
 * Reads machine and per-process load figures from procfs and sysfs files below a root directory,
 * and turns a missing or malformed figure into an empty optional. Every path goes through path(),
 * which puts the root in front. Every file goes through read(), which yields an empty string for
 * an unreadable file, so the parsers find nothing and answer empty. processes() lists the numeric
 * /proc entries sorted by start time. The static findInstance and matchPattern turn names into
 * pids against that sorted list, and the per-pid readers then query those pids.
 */
#include <Vorn/System/Resources/ProcReader.h>

#include <Vorn/detail/ReadFile.h>
#include <Vorn/System/SystemInfo.h>

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace Vorn::System::Resources {

namespace {

/// The number after "Key:" in a "Key:   1234 kB" file, or empty.
std::optional<uint64_t> keyedNumber(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first line that starts with "Key:" counts. For "MemTotal:   8000 kB" the stream
        // skips the blanks and reads 8000. A value that is not a number answers empty without
        // looking at later lines.
        if (line.rfind(key + ":", 0) != 0)
            continue;
        std::istringstream value(line.substr(key.size() + 1));
        uint64_t number = 0;
        if (value >> number)
            return number;
        return std::nullopt;
    }
    return std::nullopt;
}

/// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
/// parentheses; field 3 (state) is index 0.
std::vector<std::string> statFields(const std::string& text)
{
    std::vector<std::string> fields;
    // The last ')' ends the name, so "12 (a) b) S 1 ..." still yields "S" at index 0. Text without
    // any ')', such as an empty read, gives no fields.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream in(text.substr(close + 1));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

ProcReader::ProcReader(std::string root) : m_root(std::move(root))
{
    // Trailing slashes are removed so that path() can append absolute paths. "/" becomes empty and
    // reads the real /proc, while "/tmp/fake/" reads "/tmp/fake/proc".
    while (!m_root.empty() && m_root.back() == '/')
        m_root.pop_back();
}

std::string ProcReader::path(const std::string& absolute) const
{
    return m_root + absolute;
}

std::string ProcReader::read(const std::string& absolute) const
{
    return Vorn::detail::readWholeFile(path(absolute)).value_or(std::string());
}

std::optional<ProcReader::CpuTimes> ProcReader::cpuTimes() const
{
    std::istringstream in(read("/proc/stat"));
    std::string label;
    if (!(in >> label) || label != "cpu")
        return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
    uint64_t values[8] = {};
    int count = 0;
    // Reads at most eight counters. Fewer than four means there is no idle column, and the method
    // answers empty.
    while (count < 8 && in >> values[count])
        ++count;
    if (count < 4)
        return std::nullopt;
    CpuTimes times;
    for (int i = 0; i < count; ++i)
        times.total += values[i];
    // Idle includes iowait when that column is present. For "cpu 10 2 30 400 5 0 0 0", total is
    // 447 and idle is 405.
    times.idle = values[3] + (count > 4 ? values[4] : 0);
    return times;
}

std::optional<int32_t> ProcReader::memoryLoad() const
{
    const std::string meminfo = read("/proc/meminfo");
    auto total = keyedNumber(meminfo, "MemTotal");
    auto available = keyedNumber(meminfo, "MemAvailable");
    if (!total || !available || *total == 0 || *available > *total)
        return std::nullopt;
    // The percentage is rounded down: MemTotal 8000 and MemAvailable 2000 give 100 × 6000 / 8000 =
    // 75. The check above keeps the subtraction from wrapping and the division from meeting zero.
    return static_cast<int32_t>(100 * (*total - *available) / *total);
}

std::optional<std::string> ProcReader::diskOfMount(const std::string& mountPoint) const
{
    std::vector<SystemInfo::Mount> mounts;
    try {
        // An empty root means the real machine, whose mounts are listed from "/". A failure to
        // list them answers empty instead of throwing.
        mounts = SystemInfo::mounts(m_root.empty() ? "/" : m_root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The last mount on a point is the one in effect.
    std::string device;
    for (const SystemInfo::Mount& mount : mounts) {
        std::string point = mount.mountPoint;
        // Trailing slashes are stripped, but a lone "/" is kept. The caller's mount point is
        // compared as given, so it must also have no trailing slash.
        while (point.size() > 1 && point.back() == '/')
            point.pop_back();
        if (point == mountPoint)
            device = mount.device;
    }
    if (device.empty())
        return std::nullopt;
    std::error_code error;
    // The device's sysfs entry is resolved through its symlinks. When that entry holds a partition
    // member, its parent directory is the whole disk, and the parent's name is returned.
    std::filesystem::path node = std::filesystem::canonical(path("/sys/dev/block/" + device), error);
    if (error)
        return std::nullopt;
    if (std::filesystem::exists(node / "partition", error))
        node = node.parent_path();
    return node.filename().string();
}

std::optional<uint64_t> ProcReader::ioTicks(const std::string& disk) const
{
    std::istringstream in(read("/proc/diskstats"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string major, minor, name;
        fields >> major >> minor >> name;
        if (name != disk)
            continue;
        // After the name: reads, merged, sectors, ms reading, writes, merged, sectors,
        // ms writing, in flight, then io_ticks (field 13 of the line).
        uint64_t value = 0;
        // The tenth number after the name is io_ticks. A matching line that ends earlier answers
        // empty.
        for (int i = 0; i < 10; ++i) {
            if (!(fields >> value))
                return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::vector<ProcReader::ProcessInfo> ProcReader::processes() const
{
    std::vector<ProcessInfo> result;
    std::error_code error;
    // When /proc cannot be opened, error is set and the loop runs zero times, so the result is an
    // empty list.
    for (const auto& entry : std::filesystem::directory_iterator(path("/proc"), error)) {
        const std::string name = entry.path().filename().string();
        if (!isNumber(name))
            continue;
        const std::string stat = read("/proc/" + name + "/stat");
        const std::vector<std::string> fields = statFields(stat);
        if (fields.size() < 20)
            continue; // gone meanwhile
        ProcessInfo info;
        info.pid = std::stoi(name);
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        // The comm is taken between the first '(' and the last ')', so a name holding parentheses
        // stays whole.
        info.comm = stat.substr(open + 1, close - open - 1);
        info.startTime = std::stoull(fields[19]); // field 22
        std::error_code linkError;
        std::filesystem::path exe = std::filesystem::read_symlink(path("/proc/" + name + "/exe"), linkError);
        if (!linkError) {
            std::string exeName = exe.filename().string();
            // A replaced executable reads "name (deleted)".
            if (auto deleted = exeName.find(" (deleted)"); deleted != std::string::npos)
                exeName.resize(deleted);
            info.exeName = exeName;
        }
        result.push_back(std::move(info));
    }
    // Sorting by start time puts the oldest first, and the pid breaks ties. findInstance counts
    // its "#n" indexes in this order.
    std::sort(result.begin(), result.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return result;
}

std::optional<uint64_t> ProcReader::cpuTicks(int pid) const
{
    const std::vector<std::string> fields = statFields(read("/proc/" + std::to_string(pid) + "/stat"));
    // Fields 14 and 15 sit at indexes 11 and 12 because index 0 is field 3. Non-numeric text
    // answers empty before stoull can throw.
    if (fields.size() < 13 || !isNumber(fields[11]) || !isNumber(fields[12]))
        return std::nullopt;
    return std::stoull(fields[11]) + std::stoull(fields[12]); // fields 14 and 15
}

std::optional<int32_t> ProcReader::handleCount(int pid) const
{
    std::error_code error;
    int32_t count = 0;
    std::filesystem::directory_iterator it(path("/proc/" + std::to_string(pid) + "/fd"), error);
    if (error)
        return std::nullopt;
    // increment(error) is used instead of ++, so a failure while listing answers empty instead of
    // throwing.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return std::nullopt;
        ++count;
    }
    return count;
}

std::optional<uint64_t> ProcReader::privateBytes(int pid) const
{
    const std::string rollup = read("/proc/" + std::to_string(pid) + "/smaps_rollup");
    auto clean = keyedNumber(rollup, "Private_Clean");
    auto dirty = keyedNumber(rollup, "Private_Dirty");
    auto swap = keyedNumber(rollup, "Swap");
    if (!clean || !dirty)
        return std::nullopt;
    // smaps_rollup reports kB. Private_Clean 100, Private_Dirty 50 and Swap 10 give 160 × 1024 =
    // 163840 bytes. A missing Swap line counts as 0.
    return (*clean + *dirty + swap.value_or(0)) * 1024;
}

std::optional<uint64_t> ProcReader::workingSet(int pid) const
{
    auto rss = keyedNumber(read("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    if (!rss)
        return std::nullopt;
    return *rss * 1024;
}

std::optional<int> ProcReader::findInstance(const std::vector<ProcessInfo>& processes, const std::string& instance)
{
    std::string name = instance;
    size_t index = 0;
    // Only a numeric suffix after the last '#' is an index. "php#1" looks for the second php,
    // "a#b" is looked up whole, and "php#0" is the same as "php".
    if (auto hash = instance.rfind('#'); hash != std::string::npos && isNumber(instance.substr(hash + 1))) {
        name = instance.substr(0, hash);
        index = std::stoul(instance.substr(hash + 1));
    }
    for (const ProcessInfo& process : processes) { // already in start order
        if (process.comm != name && process.exeName != name)
            continue;
        if (index == 0)
            return process.pid;
        --index;
    }
    return std::nullopt;
}

std::vector<int> ProcReader::matchPattern(const std::vector<ProcessInfo>& processes, const std::string& pattern)
{
    std::vector<int> pids;
    for (const ProcessInfo& process : processes) {
        // A pid is added at most once, even when both names match. An empty exeName, meaning the
        // executable could not be read, is not tested against the pattern.
        if (::fnmatch(pattern.c_str(), process.comm.c_str(), 0) == 0 ||
            (!process.exeName.empty() && ::fnmatch(pattern.c_str(), process.exeName.c_str(), 0) == 0))
            pids.push_back(process.pid);
    }
    return pids;
}

long ProcReader::clockTicks()
{
    // Computed once per process. When sysconf fails or returns a non-positive value, the method
    // falls back to 100 ticks per second.
    static const long ticks = [] {
        long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100;
    }();
    return ticks;
}

} // namespace Vorn::System::Resources
