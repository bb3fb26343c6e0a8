/*
 * Tests the resource Monitor on this machine and on FakeMachine, a tree of /proc and /sys files
 * under a temporary folder that ProcReader(root) reads. A Monitor is built from a MonitorConfig,
 * gathers one value per series on each gatherSample, and nextSampleBatch hands over what was
 * gathered and clears it. Rates such as processor load come from the change between two readings,
 * so the FakeMachine setters rewrite files between samples and the expected percentages follow
 * from their numbers. keptBytes measures what the monitor holds between batches. Most figures that
 * cannot be read show as -1 rather than failing.
 */
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogString.h>
#include <Vorn/System/Resources/Monitor.h>
#include <Vorn/System/SystemInfo.h>

#include <support/TestSupport.h>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

using namespace Vorn::System::Resources;
using Vorn::Test::writeFile;

namespace {

/// Gives this process a name no other process has for the life of the object: CTest runs many
/// copies of this program at once, and a name lookup finds the oldest of them, not this one.
class UniqueProcessName {
public:
    // The pid makes the name differ between parallel copies; the final "t" is what the test's
    // group pattern swaps for '*'.
    UniqueProcessName() : m_name("vmon-" + std::to_string(::getpid()) + "-t")
    {
        ::prctl(PR_GET_NAME, m_saved);
        ::prctl(PR_SET_NAME, m_name.c_str());
    }
    ~UniqueProcessName() { ::prctl(PR_SET_NAME, m_saved); }
    UniqueProcessName(const UniqueProcessName&) = delete;
    UniqueProcessName& operator=(const UniqueProcessName&) = delete;
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    // Holds the previous name for the destructor; a thread name fits in 16 bytes with its
    // terminator.
    char m_saved[16] = {};
};

/// Burns processor time until this process used a few clock ticks, so every rate has a delta.
void letTicksPass()
{
    // Waits until this process has used five more clock ticks, spinning in bursts of 200000 steps
    // between checks, for at most 10 seconds.
    ProcReader reader;
    const uint64_t start = *reader.cpuTicks(::getpid());
    // volatile keeps the loop from being optimized away, so it really uses processor time.
    volatile uint64_t spin = 0;
    ASSERT_TRUE(Vorn::Test::waitFor(
        [&] {
            for (int i = 0; i < 200000; ++i)
                spin = spin + 1;
            return *reader.cpuTicks(::getpid()) >= start + 5;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1)));
}

// Asserts that the series for key exists, has count values and each lies within [low, high]; an
// ASSERT failure returns from this helper only.
template <class Key> void expectSeries(const SampleSet<Key>& set, Key key, size_t count, int32_t low, int32_t high)
{
    auto it = set.find(key);
    ASSERT_NE(it, set.end());
    ASSERT_EQ(it->second.size(), count);
    for (int32_t value : it->second) {
        EXPECT_GE(value, low);
        EXPECT_LE(value, high);
    }
}

/// A machine below a temporary folder: /proc/stat, meminfo, mounts, disks and two processes.
class FakeMachine {
public:
    // Builds mount info with an NFS mount, three block devices and a tmpfs, /sys links from
    // major:minor to devices, two php processes, and meminfo.
    FakeMachine()
    {
        for (const char* folder : {"proc/self", "proc/100/fd", "proc/200/fd", "sys/devices/block/vda/vda1",
                                   "sys/devices/block/vdb", "sys/devices/block/vdc", "sys/dev/block"})
            std::filesystem::create_directories(m_root / folder);
        writeFile(m_root / "sys/devices/block/vda/vda1/partition", "1\n");
        // Links in sys/dev/block name devices by major:minor, the same field mountinfo gives, such
        // as 254:1 for /.
        std::filesystem::create_directory_symlink("../../devices/block/vda/vda1", m_root / "sys/dev/block/254:1");
        std::filesystem::create_directory_symlink("../../devices/block/vdb", m_root / "sys/dev/block/254:16");
        std::filesystem::create_directory_symlink("../../devices/block/vdc", m_root / "sys/dev/block/254:32");
        // /mnt/gone's device vdc has a /sys entry but no diskstats line; /mnt/nfs has device 0:40
        // with no block entry at all.
        writeFile(m_root / "proc/self/mountinfo", "20 1 0:40 / /mnt/nfs rw - nfs4 server:/export rw\n"
                                                  "21 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                                                  "22 21 254:32 / /mnt/gone rw - ext4 /dev/vdc rw\n"
                                                  "23 21 254:16 / /data rw - xfs /dev/vdb rw\n"
                                                  "24 21 0:21 / /run rw - tmpfs tmpfs rw\n");
        setStat(1000, 100);
        // Memory load is (MemTotal − MemAvailable) / MemTotal = 750 / 1000 = 75 %, the value the
        // tests expect; MemFree is not used for it.
        writeFile(m_root / "proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
        setDiskTicks(0, 0);
        process(100, "php", 5, 10);
        process(200, "php", 3, 20);
        // Three fd entries give process 100 a handle count of 3; process 200's fd folder stays
        // empty.
        for (int fd = 0; fd < 3; ++fd)
            writeFile(m_root / "proc/100/fd" / std::to_string(fd), "");
        // 5242880 kB is 5120 MiB of working set.
        writeFile(m_root / "proc/100/status", "Name: php\nVmRSS:   5242880 kB\n");
        // Private_Clean, Private_Dirty and Swap add to 4096 kB, which is the 4 MiB of private
        // bytes the test expects.
        writeFile(m_root / "proc/100/smaps_rollup",
                  "Rss: 1 kB\nPrivate_Clean: 1024 kB\nPrivate_Dirty: 2048 kB\nSwap: 1024 kB\n");
    }

    void setStat(uint64_t busy, uint64_t idle)
    {
        // The cpu line puts busy in the user field and idle in the fourth field; the starting
        // reading is busy 1000 and idle 100.
        writeFile(m_root / "proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                            " 0 0 0 0 0 0\ncpu0 1 2 3 4\nbtime 1\n");
    }
    void setDiskTicks(uint64_t vda, uint64_t vdb)
    {
        auto line = [](const char* name, uint64_t ticks) {
            // ticks lands in the thirteenth field, time spent doing I/O in the diskstats layout;
            // vdc never gets a line.
            return std::string("254 0 ") + name + " 1 2 3 4 5 6 7 8 0 " + std::to_string(ticks) + " 0\n";
        };
        writeFile(m_root / "proc/diskstats", line("vda", vda) + line("vda1", 1) + line("vdb", vdb));
    }
    void process(int pid, const std::string& comm, uint64_t start, uint64_t ticks)
    {
        // pid, (comm) and state fill fields 1 to 3.
        std::string stat = std::to_string(pid) + " (" + comm + ") S";
        for (int field = 4; field <= 22; ++field) {
            // Field 14 (utime) gets the ticks, field 15 (stime) is 0 and field 22 (starttime) gets
            // start; every other field is 1.
            if (field == 14)
                stat += Vorn::format(" %llu", static_cast<unsigned long long>(ticks));
            else if (field == 15)
                stat += " 0";
            else if (field == 22)
                stat += Vorn::format(" %llu", static_cast<unsigned long long>(start));
            else
                stat += " 1";
        }
        // Two more fields end the line after field 22.
        writeFile(m_root / "proc" / std::to_string(pid) / "stat", stat + " 0 0\n");
    }
    std::string root() const { return m_root.path().string(); }

private:
    Vorn::Test::TempDir m_root;
};

} // namespace

TEST(MonitorTest, SamplesThisMachineOverTwoIntervals)
{
    auto log = std::make_shared<Vorn::Log::LogString>();
    MonitorConfig config;
    const UniqueProcessName unique;
    const std::string& ownName = unique.name();
    // Drops the final "t" and adds '*', so the pattern matches this process's name and no other
    // running copy.
    const std::string ownGroup = ownName.substr(0, ownName.size() - 1) + "*";
    config.processes = {ownName, "no-such-process-here"};
    config.processGroups = {ownGroup};
    Monitor monitor(log, config);
    // New CPU use comes before each sample, so the process's rate is above zero in both.
    for (int sample = 0; sample < 2; ++sample) {
        letTicksPass();
        monitor.gatherSample();
    }
    SampleBatch batch = monitor.nextSampleBatch();
    ASSERT_EQ(batch.timestamps.size(), 2u);
    EXPECT_LE(batch.timestamps[0], batch.timestamps[1]);
    expectSeries(batch.cpuSamples, LoadSeries::load, 2, 0, 100);
    expectSeries(batch.memorySamples, LoadSeries::load, 2, 1, 100);

    const std::vector<std::string> drives = Vorn::System::SystemInfo::getDriveLetters();
    // There is one disk series per distinct mount that getDriveLetters lists.
    ASSERT_EQ(batch.diskSamples.size(), std::set<std::string>(drives.begin(), drives.end()).size()) << log->get();
    ASSERT_FALSE(drives.empty()) << "this machine lists no block device mount";
    expectSeries(batch.diskSamples.at(drives.front()), LoadSeries::load, 2, 0, 100);

    const SampleSet<ProcessSeries>& own = batch.processSamples.at(ownName);
    expectSeries(own, ProcessSeries::cpu, 2, 1, 10000); // it burnt processor time in both intervals
    expectSeries(own, ProcessSeries::handles, 2, 3, 100000);
    expectSeries(own, ProcessSeries::workingSetMiB, 2, 1, 100000);
    expectSeries(own, ProcessSeries::privateBytesMiB, 2, 0, 100000);
    auto ps = Vorn::Test::runChild({"/usr/bin/ps", "-o", "rss=", "-p", std::to_string(::getpid())});
    ASSERT_EQ(ps.exitCode, 0) << ps.err;
    // ps reports resident size in kB; dividing by 1024 gives MiB, and 8 MiB of slack allows for
    // memory changing between the two readings.
    EXPECT_NEAR(own.at(ProcessSeries::workingSetMiB).back(), std::stol(ps.out) / 1024, 8);

    // A name with no process still gets every series, holding -1 for each sample.
    const SampleSet<ProcessSeries>& absent = batch.processSamples.at("no-such-process-here");
    for (ProcessSeries series :
         {ProcessSeries::cpu, ProcessSeries::handles, ProcessSeries::privateBytesMiB, ProcessSeries::workingSetMiB})
        EXPECT_EQ(absent.at(series), (std::vector<int32_t>{-1, -1}));
    expectSeries(batch.processGroupSamples.at(ownGroup), LoadSeries::load, 2, 1, 10000);

    EXPECT_EQ(SampleBatch::fromJson(batch.toJson()), batch);

    // Nothing gathered since: an empty batch whose sets have no series at all.
    SampleBatch empty = monitor.nextSampleBatch();
    EXPECT_TRUE(empty.timestamps.empty());
    EXPECT_TRUE(empty.cpuSamples.empty());
    EXPECT_TRUE(empty.memorySamples.empty());
    EXPECT_TRUE(empty.processSamples.at(ownName).empty());
}

TEST(MonitorTest, FakeMachineFiguresAndDisksThatFail)
{
    FakeMachine machine;
    auto log = std::make_shared<Vorn::Log::LogString>();
    MonitorConfig config;
    config.processes = {"php", "php#1", "php#2"};
    config.processGroups = {"ph?", "nothing*"};
    // ProcReader(machine.root()) points every read at the fake tree instead of the real /proc and
    // /sys.
    Monitor monitor(log, config, ProcReader(machine.root()));
    // The drive without a disk line fails to build; it is logged and the drives after it are
    // still sampled. The network mount has no device and samples -1.
    EXPECT_NE(log->get().find("Failed to construct resource monitor. | error=Can not create disk monitor for disk "
                              "/mnt/gone"),
              std::string::npos)
        << log->get();

    machine.setStat(1750, 350); // 750 busy of 1000 ticks
    machine.setDiskTicks(0, 0);
    monitor.gatherSample();
    machine.setStat(1750, 1350); // idle only
    monitor.gatherSample();
    SampleBatch batch = monitor.nextSampleBatch();

    EXPECT_EQ(batch.cpuSamples.at(LoadSeries::load), (std::vector<int32_t>{75, 0}));
    EXPECT_EQ(batch.memorySamples.at(LoadSeries::load), (std::vector<int32_t>{75, 75}));
    // Three mounts get disk series: /mnt/gone failed at construction and the tmpfs /run is not
    // listed.
    EXPECT_EQ(batch.diskSamples.size(), 3u);
    EXPECT_EQ(batch.diskSamples.at("/mnt/nfs").at(LoadSeries::load), (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(batch.diskSamples.at("/").at(LoadSeries::load), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(batch.diskSamples.at("/data").at(LoadSeries::load), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(batch.diskSamples.count("/mnt/gone"), 0u);

    // "php" is the older process (200), "php#1" the younger (100), "php#2" none.
    const auto& younger = batch.processSamples.at("php#1");
    EXPECT_EQ(younger.at(ProcessSeries::handles), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(younger.at(ProcessSeries::workingSetMiB), (std::vector<int32_t>{5120, 5120}));
    EXPECT_EQ(younger.at(ProcessSeries::privateBytesMiB), (std::vector<int32_t>{4, 4}));
    // utime stays at 10 between samples, so the rate is 0.
    EXPECT_EQ(younger.at(ProcessSeries::cpu), (std::vector<int32_t>{0, 0}));
    const auto& older = batch.processSamples.at("php");
    EXPECT_EQ(older.at(ProcessSeries::handles), (std::vector<int32_t>{0, 0}));         // an empty fd folder
    EXPECT_EQ(older.at(ProcessSeries::workingSetMiB), (std::vector<int32_t>{-1, -1})); // no status file
    EXPECT_EQ(batch.processSamples.at("php#2").at(ProcessSeries::cpu), (std::vector<int32_t>{-1, -1}));
    // Both groups read 0: the php processes used no new ticks, and a pattern that matches nothing
    // sums to 0 rather than -1.
    EXPECT_EQ(batch.processGroupSamples.at("ph?").at(LoadSeries::load), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(batch.processGroupSamples.at("nothing*").at(LoadSeries::load), (std::vector<int32_t>{0, 0}));
}

TEST(MonitorTest, ANameListedAgainIsKeptOnceAndFiguresThatHoldStillKeepNoMore)
{
    FakeMachine machine;
    MonitorConfig once;
    once.processes = {"php#1", "php#2"};
    once.processGroups = {"ph?"};
    // The longest list a caller may give, one name over and over.
    MonitorConfig repeated = once;
    // 4095 more entries make 4096 in each list.
    for (int i = 0; i < 4095; ++i) {
        repeated.processes.push_back(i % 2 == 0 ? "php#1" : "php#2");
        repeated.processGroups.push_back("ph?");
    }
    Monitor single(nullptr, once, ProcReader(machine.root()));
    Monitor monitor(nullptr, repeated, ProcReader(machine.root()));
    // Duplicates add nothing to what the monitor keeps.
    EXPECT_EQ(monitor.keptBytes(), single.keptBytes());

    // 75 % busy twice, idle, busy again; then a thousand samples of figures that hold still.
    for (auto [busy, idle] : {std::pair{1750, 350}, {2500, 600}, {2500, 1600}, {3250, 1850}}) {
        machine.setStat(busy, idle);
        monitor.gatherSample();
    }
    const size_t changing = monitor.keptBytes();
    constexpr size_t still = 1000;
    // The files no longer change, so CPU reads 0 and every other figure repeats its last value.
    for (size_t i = 0; i < still; ++i)
        monitor.gatherSample();
    // Only the times grow: 14 series of a thousand values kept one by one would take 56,000 bytes.
    EXPECT_LT(monitor.keptBytes() - changing, 2 * still * sizeof(Vorn::DateTime));

    const SampleBatch batch = monitor.nextSampleBatch();
    ASSERT_EQ(batch.timestamps.size(), 4 + still);
    std::vector<int32_t> cpu = {75, 75, 0, 75};
    // The thousand still samples all read 0 CPU.
    cpu.resize(4 + still, 0);
    EXPECT_EQ(batch.cpuSamples.at(LoadSeries::load), cpu);
    EXPECT_EQ(batch.memorySamples.at(LoadSeries::load), std::vector<int32_t>(4 + still, 75));
    // Each repeated name yields just one entry.
    EXPECT_EQ(batch.processSamples.size(), 2u);
    EXPECT_EQ(batch.processSamples.at("php#1").at(ProcessSeries::handles), std::vector<int32_t>(4 + still, 3));
    EXPECT_EQ(batch.processSamples.at("php#2").at(ProcessSeries::cpu), std::vector<int32_t>(4 + still, -1));
    EXPECT_EQ(batch.processGroupSamples.size(), 1u);
    EXPECT_EQ(batch.processGroupSamples.at("ph?").at(LoadSeries::load), std::vector<int32_t>(4 + still, 0));
    // What was gathered went with the batch.
    EXPECT_EQ(monitor.keptBytes(), single.keptBytes());
}

TEST(MonitorTest, ConfigurationChoosesWhatIsBuilt)
{
    FakeMachine machine;
    MonitorConfig none;
    none.monitorCPU = none.monitorMemory = none.monitorDisks = false;
    // With all three flags off and no processes or groups, a sample holds nothing but its time.
    Monitor quiet(nullptr, none, ProcReader(machine.root()));
    quiet.gatherSample();
    SampleBatch batch = quiet.nextSampleBatch();
    EXPECT_EQ(batch.timestamps.size(), 1u);
    SampleBatch onlyTimes;
    onlyTimes.timestamps = batch.timestamps;
    EXPECT_EQ(batch, onlyTimes);

    // A processor figure that cannot be read leaves the processor out, and says so.
    Vorn::Test::TempDir empty;
    auto log = std::make_shared<Vorn::Log::LogString>();
    // An empty root has no /proc files, so the CPU monitor and the drive list fail and are logged,
    // yet construction still succeeds.
    Monitor blind(log, MonitorConfig{}, ProcReader(empty.path().string()));
    EXPECT_NE(log->get().find("Failed to construct resource monitor. | error=Can not create CPU monitor"),
              std::string::npos);
    EXPECT_NE(log->get().find("error=Failed to get letters of drives."), std::string::npos);
    blind.gatherSample();
    SampleBatch blindBatch = blind.nextSampleBatch();
    EXPECT_TRUE(blindBatch.cpuSamples.empty());
    // Memory stays in the batch and reads -1 when meminfo is missing, while the processor series
    // is left out entirely.
    EXPECT_EQ(blindBatch.memorySamples.at(LoadSeries::load), std::vector<int32_t>{-1});

    MonitorConfig badProcess;
    // An empty process name or group pattern is refused at construction.
    badProcess.processes = {""};
    EXPECT_THROW(Monitor(nullptr, badProcess, ProcReader(machine.root())), Vorn::GenericException);
    MonitorConfig badGroup;
    badGroup.processGroups = {""};
    EXPECT_THROW(Monitor(nullptr, badGroup, ProcReader(machine.root())), Vorn::GenericException);

    // Moving keeps the counters.
    Monitor moved(std::move(quiet));
    // quiet's earlier batch was already taken, so the moved monitor's next batch holds only the
    // sample gathered after the move.
    moved.gatherSample();
    EXPECT_EQ(moved.nextSampleBatch().timestamps.size(), 1u);
}

TEST(ProcReaderTest, FilesThatFailToReadCountAsMissing)
{
    // A folder opens but fails on read, as the files of a process that ends under the read do.
    Vorn::Test::TempDir root;
    // Folders in place of files open but fail on read.
    std::filesystem::create_directories(root / "proc/stat");
    std::filesystem::create_directories(root / "proc/42/stat");
    ProcReader reader(root.path().string());
    // Both the machine-wide times and one process's ticks come back as nullopt rather than an
    // exception.
    EXPECT_EQ(reader.cpuTimes(), std::nullopt);
    EXPECT_EQ(reader.cpuTicks(42), std::nullopt);
}
