/*
 * Checks SystemInfo and WmiMap against the running Linux machine and against fake machines built
 * in temporary folders. Live checks run standard tools found by tool() through runChild and
 * compare their parsed output with the library's answer; a test whose tool is absent is skipped.
 * Fake-machine checks write proc, sys and etc files under a TempDir and pass that root to the *In
 * variants or to the WmiMap constructor, so the written text fixes every result. The test that
 * pins CPU affinity and the one that changes XDG_CONFIG_HOME put the old state back at the end.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/System/SystemInfo.h>
#include <Vorn/System/WmiMap.h>

#include <support/TestSupport.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using Vorn::System::SystemInfo;
using Vorn::System::WmiMap;
using Vorn::Test::runChild;
using Vorn::Test::writeFile;

namespace {

// Returns the path of name in the first of four standard folders where this process may execute
// it, or an empty string when none of them has it.
std::string tool(const std::string& name)
{
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    }
    return {};
}

// Runs argv as a child and returns its standard output; a non-zero exit is recorded as a non-fatal
// failure naming the program and its stderr, but the output is still returned so the caller's
// comparison also runs.
std::string output(const std::vector<std::string>& argv)
{
    Vorn::Test::ChildResult result = runChild(argv);
    EXPECT_EQ(result.exitCode, 0) << argv[0] << ": " << result.err;
    return result.out;
}

// Drops trailing newlines and spaces only, so "host\n" becomes "host"; leading blanks and tabs
// stay.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Packs colon-separated hex bytes into one integer, first byte highest: "02:fc:00:00:00:01" gives
// 0x02fc00000001. An empty string gives 0, since getline yields no field.
uint64_t macOf(const std::string& text)
{
    uint64_t value = 0;
    std::istringstream in(text);
    std::string byte;
    while (std::getline(in, byte, ':'))
        value = (value << 8) | std::stoul(byte, nullptr, 16);
    return value;
}

} // namespace

TEST(SystemInfoTest, NamesAndProcessorsMatchTheSystemTools)
{
    // Only the part before the first dot is compared; with no dot, find gives npos and substr
    // keeps the whole name.
    const std::string host = trimmed(output({tool("hostname")}));
    EXPECT_EQ(SystemInfo::computerName(), host.substr(0, host.find('.')));

    // Every logical processor of the machine, also for a process bound to one of them.
    cpu_set_t allowed;
    // The current mask is saved so it can be put back after the process is pinned below.
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pinned to the one processor this thread runs on, a count taken from the affinity mask would
    // be 1, so a match shows cpuCount reports every online processor.
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const int processors = std::stoi(output({tool("getconf"), "_NPROCESSORS_ONLN"}));
    EXPECT_EQ(SystemInfo::cpuCount(), processors);
    // Asked twice, so a value kept from the first call must still match.
    EXPECT_EQ(SystemInfo::cpuCount(), processors);
    ::sched_setaffinity(0, sizeof allowed, &allowed);

    const std::string domain = SystemInfo::domainName();
    // An empty domain name must be reported as WORKGROUP; any other domain is reported as it
    // stands.
    EXPECT_EQ(SystemInfo::domainOrWorkgroupName(), domain.empty() ? "WORKGROUP" : domain);
}

TEST(SystemInfoTest, MacAddressesMatchIpLink)
{
    const std::string ip = tool("ip");
    if (ip.empty())
        GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    // "4: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> ... link/ether 02:fc:00:00:00:01 brd ..."
    static const std::regex line(R"(^\d+: ([^:@]+)[^<]*<([^>]*)>.*link/(\S+)(?: ([0-9a-f:]+))?)");
    // Multisets, so two interfaces sharing an address must both be reported.
    std::multiset<uint64_t> all;
    std::multiset<uint64_t> ethernet;
    std::istringstream in(output({ip, "-o", "link"}));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, line)) << text;
        // Wrapping the flags in commas makes each find match a whole flag: ",UP," cannot match
        // inside LOWER_UP.
        const std::string flags = Vorn::format(",%s,", match[2].str().c_str());
        // Interfaces that are down, have no carrier, or are loopback are left out of both
        // expectations.
        if (flags.find(",UP,") == std::string::npos || flags.find(",LOWER_UP,") == std::string::npos ||
            flags.find(",LOOPBACK,") != std::string::npos)
            continue;
        // A link that is not ether, or has no address, is expected as 0 in the full list.
        const uint64_t mac = match[4].matched && match[3] == "ether" ? macOf(match[4].str()) : 0;
        all.insert(mac);
        // Ethernet here means an ether link without a wireless folder in sysfs.
        if (match[3] == "ether" && !std::filesystem::exists("/sys/class/net/" + match[1].str() + "/wireless"))
            ethernet.insert(mac);
    }
    const std::vector<uint64_t> reported = SystemInfo::macAddresses(false);
    EXPECT_EQ(std::multiset<uint64_t>(reported.begin(), reported.end()), all);
    const std::vector<uint64_t> reportedEthernet = SystemInfo::macAddresses(true);
    EXPECT_EQ(std::multiset<uint64_t>(reportedEthernet.begin(), reportedEthernet.end()), ethernet);
}

TEST(SystemInfoTest, DrivesMatchFindmnt)
{
    const std::string findmnt = tool("findmnt");
    if (findmnt.empty())
        GTEST_SKIP() << "findmnt (util-linux) is not installed";
    std::vector<std::string> expected;
    // Raw output without headings, taken from the kernel's mount table, one mount per line as
    // target, major:minor and file system type.
    std::istringstream in(output({findmnt, "-rn", "--kernel", "-o", "TARGET,MAJ:MIN,FSTYPE"}));
    const std::set<std::string> network{"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        std::string target, device, type;
        fields >> target >> device >> type;
        // Raw mode writes a space in a path as the four characters \x20; they are turned back into
        // a space.
        target = std::regex_replace(target, std::regex(R"(\\x20)"), " ");
        // A mount is expected when its device number names a block device in sysfs or its type is
        // a listed network file system, so pseudo file systems drop out. Order is kept because the
        // vectors are compared in order.
        if (std::filesystem::exists("/sys/dev/block/" + device) || network.count(type))
            expected.push_back(target);
    }
    EXPECT_EQ(SystemInfo::getDriveLetters(), expected);
}

// The fake mountinfo has two mounts on devices present under sys/dev/block (8:1 and 8:2), two
// network mounts (nfs4, cifs) and three others (proc, tmpfs, overlay) that must be dropped.
TEST(SystemInfoTest, DrivesOfAFakeMachineKeepBlockAndNetworkMounts)
{
    Vorn::Test::TempDir root;
    std::filesystem::create_directories(root / "proc/self");
    std::filesystem::create_directories(root / "sys/dev/block");
    writeFile(root / "sys/dev/block/8:1", "");
    writeFile(root / "sys/dev/block/8:2", "");
    writeFile(root / "proc/self/mountinfo", "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                            "22 21 0:5 / /proc rw shared:2 - proc proc rw\n"
                                            "23 21 0:20 / /run rw - tmpfs tmpfs rw\n"
                                            "24 21 0:40 / /mnt/nfs rw shared:9 master:3 - nfs4 server:/export rw\n"
                                            "25 21 0:41 / /mnt/share/ rw - cifs //server/share rw\n"
                                            "26 21 8:2 / /mnt/my\\040disk rw - xfs /dev/sda2 rw\n"
                                            "27 21 0:60 / /mnt/overlay rw - overlay overlay rw\n");
    // Expected in mountinfo order; the trailing slash of /mnt/share/ is removed and the octal
    // escape \040 becomes a space.
    EXPECT_EQ(SystemInfo::getDriveLettersIn(root.path().string()),
              (std::vector<std::string>{"/", "/mnt/nfs", "/mnt/share", "/mnt/my disk"}));
    try {
        // A root without proc/self/mountinfo must throw GenericException carrying exactly the
        // message checked below.
        SystemInfo::getDriveLettersIn((root / "absent").string());
        FAIL() << "no exception";
    } catch (const Vorn::GenericException& e) {
        EXPECT_STREQ(e.what(), "Failed to get letters of drives.");
    }
}

TEST(SystemInfoTest, Clocks)
{
    // The file time is the Unix time moved to 1601 in 100 ns units.
    const uint64_t fileTime = SystemInfo::time();
    // The constant is the 1601-to-1970 distance in 100 ns units that the comment above describes;
    // dividing by 10000000 turns 100 ns units into seconds.
    const int64_t unixSeconds = static_cast<int64_t>((fileTime - 116444736000000000ULL) / 10000000ULL);
    // Five seconds of slack covers the time between the two reads.
    EXPECT_LE(std::abs(unixSeconds - static_cast<int64_t>(::time(nullptr))), 5);

    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    const int64_t ticks = SystemInfo::tickCount();
    // tickCount is in milliseconds and is checked against /proc/uptime seconds times 1000, with
    // five seconds of slack.
    EXPECT_LE(std::abs(ticks - static_cast<int64_t>(seconds * 1000)), 5000);
    // A later call must not return less.
    EXPECT_GE(SystemInfo::tickCount(), ticks);
}

TEST(SystemInfoTest, WmiQueriesOverAFakeMachine)
{
    // The fake root holds os-release, meminfo, stat, cpuinfo, one cpufreq limit and two DMI
    // values; no file for the product UUID is written.
    Vorn::Test::TempDir root;
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "proc");
    std::filesystem::create_directories(root / "sys/class/dmi/id");
    std::filesystem::create_directories(root / "sys/devices/system/cpu/cpu0/cpufreq");
    writeFile(root / "etc/os-release", "NAME=\"Fake\"\nPRETTY_NAME=\"Fake Linux 7 (test)\"\nID=fake\n");
    writeFile(root / "proc/meminfo", "MemTotal:       16318412 kB\nMemFree:  100 kB\nMemAvailable:   8000000 kB\n");
    writeFile(root / "proc/stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 5\n");
    std::string cpuinfo;
    // Six logical processors: cpu 0 to 3 on package 0 (GenuineIntel, Model A) with core ids
    // 0,0,1,1, and cpu 4 and 5 on package 1 (AuthenticAMD, Model B), both with core id 2.
    for (int cpu = 0; cpu < 6; ++cpu) {
        const bool second = cpu >= 4;
        cpuinfo += "processor\t: " + std::to_string(cpu) +
                   "\nvendor_id\t: " + (second ? "AuthenticAMD" : "GenuineIntel") +
                   "\nmodel name\t: " + (second ? "Model B" : "Model A") + "\nphysical id\t: " + (second ? "1" : "0") +
                   "\ncore id\t\t: " + std::to_string(cpu / 2) + "\n\n";
    }
    writeFile(root / "proc/cpuinfo", cpuinfo);
    // Only cpu0 has a frequency file, in kHz.
    writeFile(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
    writeFile(root / "sys/class/dmi/id/sys_vendor", "Fake Vendor\n");
    writeFile(root / "sys/class/dmi/id/bios_version", "1.2.3\n");

    WmiMap wmi(root.path().string());
    using List = std::vector<std::string>;
    struct Case {
        const char* property;
        const char* query;
        List expected;
    };
    // TotalPhysicalMemory is MemTotal in bytes, 16318412 × 1024 = 16710053888; FreePhysicalMemory
    // follows MemAvailable, not MemFree. Processor rows come one per package in order: package 0
    // has 2 distinct core ids and 4 processors, package 1 has 1 and 2, and both get cpu0's 3500000
    // kHz as 3500. Class, property and WHERE values match regardless of case.
    const Case cases[] = {
        {"Caption", "SELECT Caption FROM Win32_OperatingSystem", {"Fake Linux 7 (test)"}},
        {"caption", "select * from win32_operatingsystem", {"Fake Linux 7 (test)"}},
        {"LastBootUpTime", "SELECT LastBootUpTime, Caption FROM Win32_OperatingSystem", {"20231114221320.000000+000"}},
        {"TotalVisibleMemorySize", "SELECT * FROM Win32_OperatingSystem", {"16318412"}},
        {"FreePhysicalMemory", "SELECT * FROM Win32_OperatingSystem", {"8000000"}},
        {"TotalPhysicalMemory", "SELECT * FROM Win32_ComputerSystem", {"16710053888"}},
        {"Manufacturer", "SELECT * FROM Win32_ComputerSystem", {"Fake Vendor"}},
        {"SMBIOSBIOSVersion", "SELECT * FROM Win32_BIOS", {"1.2.3"}},
        {"Name", "SELECT Name FROM Win32_Processor", {"Model A", "Model B"}},
        {"NumberOfCores", "SELECT * FROM Win32_Processor", {"2", "1"}},
        {"NumberOfLogicalProcessors", "SELECT * FROM Win32_Processor", {"4", "2"}},
        {"MaxClockSpeed", "SELECT * FROM Win32_Processor", {"3500", "3500"}},
        {"Name", "SELECT * FROM Win32_Processor WHERE Manufacturer = 'authenticamd'", {"Model B"}},
        {"Name", "SELECT * FROM Win32_Processor WHERE Manufacturer = 'Nobody'", {}},
        {"UUID", "SELECT UUID FROM Win32_ComputerSystemProduct", {""}},    // unreadable source
        {"Name", "SELECT * FROM Win32_Service", {}},                       // unknown class
        {"NoSuchProperty", "SELECT * FROM Win32_BIOS", {}},                // unknown property
        {"Version", "SELECT Caption FROM Win32_OperatingSystem", {}},      // not selected
        {"Name", "SELECT * FROM Win32_Processor WHERE Nothing = 'x'", {}}, // unknown condition
        {"Caption", "SELECT Caption FROM Win32_OperatingSystem; DROP", {}},
        {"Caption", "ASSOCIATORS OF {Win32_OperatingSystem}", {}},
        {"Caption", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(wmi.query(c.property, c.query), c.expected);
    }
    // A root with none of the files gives no rows rather than an error.
    EXPECT_TRUE(WmiMap((root / "empty").string()).query("Name", "SELECT * FROM Win32_Processor").empty());
    // The machine's own answer agrees with nproc for the processor count.
    EXPECT_EQ(SystemInfo::queryWmi("NumberOfLogicalProcessors", "SELECT * FROM Win32_ComputerSystem"),
              List{std::to_string(SystemInfo::cpuCount())});
}

TEST(SystemInfoTest, JavaRuntimeSearch)
{
    Vorn::Test::TempDir jvm;
    // Makes a runtime folder with a release file giving JAVA_VERSION and, when withJava is set, an
    // executable bin/java.
    auto runtime = [&](const std::string& name, const std::string& version, bool withJava) {
        std::filesystem::create_directories(jvm / name / "bin");
        writeFile(jvm / name / "release", "IMPLEMENTOR=\"Test\"\nJAVA_VERSION=\"" + version + "\"\n");
        if (withJava) {
            writeFile(jvm / name / "bin/java", "#!/bin/sh\n");
            ::chmod((jvm / name / "bin/java").c_str(), 0755);
        }
    };
    runtime("java-8", "1.8.0_292", true);
    // java-17 gets no bin/java, so it never qualifies.
    runtime("java-17", "17.0.2", false);
    runtime("java-21", "21", true);
    const std::string folder = jvm.path().string();
    using Vorn::Version;
    struct Case {
        Version minimum;
        std::string javaHome;
        std::optional<std::string> expected;
    };
    // Folder names sort as java-17, java-21, java-8, so java-21 is reached before java-8 when both
    // fit. A javaHome that meets the minimum wins; one that is too old, as java-8 against 9, falls
    // back to the folder search.
    const Case cases[] = {
        {Version(1, 8, 0, 0), "", (jvm / "java-21/bin/java").string()}, // first in name order that fits
        {Version(1, 8, 0, 300), "", (jvm / "java-21/bin/java").string()},
        {Version(17, 0, 0, 0), "", (jvm / "java-21/bin/java").string()}, // 17 lacks bin/java
        {Version(22, 0, 0, 0), "", std::nullopt},
        {Version(1, 8, 0, 0), (jvm / "java-8").string(), (jvm / "java-8/bin/java").string()},
        {Version(9, 0, 0, 0), (jvm / "java-8").string(), (jvm / "java-21/bin/java").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum.toString() + " " + c.javaHome);
        EXPECT_EQ(SystemInfo::javaExePathNameIn(c.minimum, c.javaHome, folder), c.expected);
    }
    // A search folder that does not exist gives no runtime.
    EXPECT_EQ(SystemInfo::javaExePathNameIn(Version(1, 0, 0, 0), "", (jvm / "none").string()), std::nullopt);
}

TEST(SystemInfoTest, DocumentsFolderFromTheUsersFolderSettings)
{
    Vorn::Test::TempDir config;
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may overwrite the string getenv returned.
    const std::string saved = oldConfig != nullptr ? oldConfig : "";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // With no user-dirs.dirs in the empty config folder, the result is $HOME/Documents.
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(SystemInfo::documentsPath(), home + "/Documents");
    // The comment line is skipped and $HOME in the value is replaced by the home folder.
    writeFile(config / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ(SystemInfo::documentsPath(), home + "/Papers");
    // The variable is put back, or removed if it was unset, so later tests see the environment
    // they started with.
    if (oldConfig != nullptr)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
