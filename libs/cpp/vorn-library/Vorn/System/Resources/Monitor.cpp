/*
 * Samples processor, memory, disk and per-process load from a ProcReader and keeps each figure as
 * a run-length series until the owner collects it. Impl builds one counter per enabled figure,
 * disk, process name and group pattern, and takes a baseline reading at construction. Each later
 * gatherSample turns the difference since the previous reading into a value, pushes one value into
 * every series and adds one timestamp. nextSampleBatch moves all series and timestamps out into a
 * SampleBatch and leaves the buffers empty, and keptBytes adds up what the counters and pending
 * samples hold.
 */
#include <Vorn/System/Resources/Monitor.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/System/SystemInfo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <unordered_set>
#include <utility>

namespace Vorn::System::Resources {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/// The bytes a text holds beside its own object: none while it is short enough to live inside it.
size_t heapBytes(const std::string& text)
{
    // A short string stored inside its own object points into that object. Otherwise its buffer
    // holds capacity characters plus the terminator, so a 40-character string with capacity 40
    // counts 41.
    const auto* inside = reinterpret_cast<const char*>(&text);
    return text.data() >= inside && text.data() < inside + sizeof(text) ? 0 : text.capacity() + 1;
}

/// One series of samples as runs of equal values, oldest first: a figure that holds still (a process
/// that is not running, a disk at rest, a memory figure in whole MiB) costs one run however many
/// samples repeat it.
class Runs {
public:
    void push(int32_t value)
    {
        // Equal values extend the last run until its count would overflow, then a new run starts:
        // pushing 5, 5, 5, 7 keeps {5,3} and {7,1}.
        if (!m_runs.empty() && m_runs.back().value == value &&
            m_runs.back().count < std::numeric_limits<uint32_t>::max())
            ++m_runs.back().count;
        else
            m_runs.push_back({value, 1});
    }
    /// Whether nothing was gathered since the last take().
    bool empty() const { return m_runs.empty(); }
    /// The values one by one; the series then keeps nothing, not even its buffer.
    std::vector<int32_t> take()
    {
        std::vector<int32_t> values;
        size_t count = 0;
        for (const Run& run : m_runs)
            count += run.count;
        values.reserve(count);
        for (const Run& run : m_runs)
            values.insert(values.end(), run.count, run.value);
        // Swapping with an empty vector frees the buffer, which clear() would keep.
        std::vector<Run>().swap(m_runs);
        return values;
    }
    // Each run takes 8 bytes, counted by capacity, not by size.
    size_t keptBytes() const { return m_runs.capacity() * sizeof(Run); }

private:
    struct Run {
        int32_t value;
        uint32_t count;
    };
    std::vector<Run> m_runs;
};

/// The series of a counter, into `set` under `key`: nothing when none was gathered, so a set with
/// no sample since the last batch has no keys at all.
template <class Key> void takeInto(SampleSet<Key>& set, Key key, Runs& runs)
{
    if (!runs.empty())
        set[key] = runs.take();
}

struct CpuCounter {
    std::optional<ProcReader::CpuTimes> last;
    Runs load;
};

struct DiskCounter {
    std::string drive;
    std::optional<std::string> disk; // none for a mount without a block device
    std::optional<uint64_t> lastTicks;
    Clock::time_point lastTime;
    Runs load;
};

struct ProcessCounter {
    std::string name;
    std::optional<int> pid;
    std::optional<uint64_t> lastTicks;
    Clock::time_point lastTime;
    std::array<Runs, 4> series; // in the order of ProcessSeries
};

struct GroupCounter {
    std::string pattern;
    Runs load;
};

/// Processor ticks by pid, sorted by pid.
using TicksByPid = std::vector<std::pair<int, uint64_t>>;

int32_t toMiB(std::optional<uint64_t> bytes)
{
    // Whole MiB, rounded down: 1,572,864 bytes gives 1, and -1 stands for an unreadable figure.
    return bytes ? static_cast<int32_t>(*bytes / 1024 / 1024) : -1;
}

// Percent of one processor: 50 ticks over 1 second, when clockTicks() is 100, gives 50. The result
// is not capped, so a process busy on two processors gives about 200; a span of zero or less gives
// 0.
int32_t percentOf(double ticks, double seconds)
{
    if (seconds <= 0)
        return 0;
    return static_cast<int32_t>(ticks * 100.0 / (seconds * static_cast<double>(ProcReader::clockTicks())));
}

} // namespace

struct Monitor::Impl {
    std::shared_ptr<Log::ILog> log;
    bool monitorCPU;
    bool monitorMemory;
    bool monitorDisks;
    ProcReader reader;
    // One timestamp per gatherSample since the last batch, in step with the values of each series.
    std::vector<DateTime> timestamps;
    std::optional<CpuCounter> cpu;
    // Present only when memory is monitored; its values come straight from memoryLoad, with -1
    // when that fails.
    std::optional<Runs> memory;
    std::vector<DiskCounter> disks;
    // One counter for each name: a name listed again would sample the same figures, and its batch
    // holds each name once.
    std::vector<ProcessCounter> processes;
    std::vector<GroupCounter> groups;
    // The ticks of every process a group matched at the previous sample, for all the groups at once:
    // a process in many groups is read and kept once.
    TicksByPid groupTicks;
    Clock::time_point groupTime;

    Impl(std::shared_ptr<Log::ILog> logger, const MonitorConfig& config, ProcReader procReader)
        : log(std::move(logger)), monitorCPU(config.monitorCPU), monitorMemory(config.monitorMemory),
          monitorDisks(config.monitorDisks), reader(std::move(procReader))
    {
        // The processor and memory counters are each built under guarded, so a failure is logged
        // and leaves that counter absent; gatherSample then skips it instead of the whole monitor
        // failing.
        guarded([this] { buildCpu(); });
        guarded([this] {
            if (monitorMemory)
                memory.emplace();
        });
        if (monitorDisks)
            buildDisks();
        // The process list is read only when a process or group is configured, and one snapshot
        // serves both the instance lookup and the group baseline.
        const std::vector<ProcReader::ProcessInfo> running = config.processes.empty() && config.processGroups.empty()
                                                                 ? std::vector<ProcReader::ProcessInfo>{}
                                                                 : reader.processes();
        const Clock::time_point now = Clock::now();
        std::unordered_set<std::string> seen;
        for (const std::string& name : config.processes) {
            // An empty name throws out of the constructor, since this check is not under guarded.
            if (name.empty())
                throw GenericException(format("Can not create monitor for process %s", name.c_str()));
            if (!seen.insert(name).second)
                continue;
            // A process not running now gets no pid and no baseline, so its first processor sample
            // is -1.
            ProcessCounter counter{name, ProcReader::findInstance(running, name), std::nullopt, now, {}};
            if (counter.pid)
                counter.lastTicks = reader.cpuTicks(*counter.pid);
            processes.push_back(std::move(counter));
        }
        seen.clear();
        for (const std::string& pattern : config.processGroups) {
            if (pattern.empty())
                throw GenericException(format("Can not create monitor for process group %s", pattern.c_str()));
            if (seen.insert(pattern).second)
                groups.push_back(GroupCounter{pattern, {}});
        }
        // Trimmed so keptBytes counts no spare slots.
        processes.shrink_to_fit();
        groups.shrink_to_fit();
        groupTicks = groupTicksNow(running);
        groupTime = now;
    }

    template <class Step> void guarded(Step step)
    {
        try {
            step();
        } catch (const std::exception& e) {
            if (log)
                log->notice(format("Failed to construct resource monitor. | error=%s", e.what()));
        }
    }

    void buildCpu()
    {
        if (!monitorCPU)
            return;
        CpuCounter counter;
        counter.last = reader.cpuTimes();
        if (!counter.last)
            throw GenericException("Can not create CPU monitor");
        cpu = std::move(counter);
    }

    void buildDisks()
    {
        std::vector<std::string> drives;
        // An empty root is searched as "/"; a listing that fails is logged and leaves no drives,
        // and so no disk counters.
        guarded([&] { drives = SystemInfo::getDriveLettersIn(reader.root().empty() ? "/" : reader.root()); });
        // Each drive on its own: one that fails (a network mount, a vanished device) must not
        // keep the others from being sampled.
        for (const std::string& drive : drives) {
            // A mount point listed twice is one drive, sampled once.
            if (std::any_of(disks.begin(), disks.end(), [&](const DiskCounter& disk) { return disk.drive == drive; }))
                continue;
            guarded([&] {
                DiskCounter counter;
                counter.drive = drive;
                counter.disk = reader.diskOfMount(drive);
                // A mount without a block device still gets a counter, and every one of its
                // samples is -1. A device whose ticks cannot be read throws, and guarded drops
                // that drive alone.
                if (counter.disk) {
                    counter.lastTicks = reader.ioTicks(*counter.disk);
                    if (!counter.lastTicks)
                        throw GenericException(format("Can not create disk monitor for disk %s", drive.c_str()));
                }
                counter.lastTime = Clock::now();
                disks.push_back(std::move(counter));
            });
        }
        disks.shrink_to_fit();
    }

    /// The ticks of every running process that some group matches, each read once.
    TicksByPid groupTicksNow(const std::vector<ProcReader::ProcessInfo>& running) const
    {
        if (groups.empty())
            return {};
        // The pids of all groups are merged, sorted and deduplicated, so a process several groups
        // match is read once and ticksOf can binary-search the result. A pid whose ticks cannot be
        // read is left out.
        std::vector<int> matched;
        for (const GroupCounter& group : groups) {
            const std::vector<int> pids = ProcReader::matchPattern(running, group.pattern);
            matched.insert(matched.end(), pids.begin(), pids.end());
        }
        std::sort(matched.begin(), matched.end());
        matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
        TicksByPid ticks;
        ticks.reserve(matched.size());
        for (int pid : matched) {
            if (std::optional<uint64_t> read = reader.cpuTicks(pid))
                ticks.emplace_back(pid, *read);
        }
        ticks.shrink_to_fit();
        return ticks;
    }

    static const uint64_t* ticksOf(const TicksByPid& ticks, int pid)
    {
        const auto found =
            std::lower_bound(ticks.begin(), ticks.end(), pid,
                             [](const std::pair<int, uint64_t>& entry, int key) { return entry.first < key; });
        // The pointer stays valid only until that vector is changed or replaced.
        return found != ticks.end() && found->first == pid ? &found->second : nullptr;
    }

    void sampleCpu()
    {
        std::optional<ProcReader::CpuTimes> now = reader.cpuTimes();
        int32_t value = -1;
        // A missing reading or a counter that went backwards gives -1. Otherwise the busy share of
        // the interval is used: a total delta of 200 with idle 150 gives 100 * 50 / 200 = 25, and
        // idle is capped at total so the value never drops below 0.
        if (now && cpu->last && now->total >= cpu->last->total && now->idle >= cpu->last->idle) {
            const uint64_t total = now->total - cpu->last->total;
            const uint64_t idle = now->idle - cpu->last->idle;
            value = total == 0 ? 0 : static_cast<int32_t>(100 * (total - std::min(idle, total)) / total);
        }
        // The baseline moves only on a successful read, so after a failed one the next value
        // covers both intervals.
        if (now)
            cpu->last = now;
        cpu->load.push(value);
    }

    void sampleDisk(DiskCounter& counter)
    {
        int32_t value = -1;
        const Clock::time_point now = Clock::now();
        if (counter.disk) {
            std::optional<uint64_t> ticks = reader.ioTicks(*counter.disk);
            // The tick delta is taken as milliseconds the disk was busy and set against the
            // elapsed milliseconds: 250 over 1000 gives 25, and the result is capped at 100.
            const double elapsedMs = secondsBetween(counter.lastTime, now) * 1000.0;
            if (ticks && counter.lastTicks && *ticks >= *counter.lastTicks) {
                value = elapsedMs <= 0
                            ? 0
                            : static_cast<int32_t>(std::min(100.0, static_cast<double>(*ticks - *counter.lastTicks) *
                                                                       100.0 / elapsedMs));
            }
            // This is stored even when the read failed, so the sample after a failed read has no
            // baseline and is -1 as well.
            counter.lastTicks = ticks;
        }
        counter.lastTime = now;
        counter.load.push(value);
    }

    void sampleProcess(ProcessCounter& counter, const std::vector<ProcReader::ProcessInfo>& running)
    {
        const Clock::time_point now = Clock::now();
        std::optional<int> pid = ProcReader::findInstance(running, counter.name);
        std::optional<uint64_t> ticks = pid ? reader.cpuTicks(*pid) : std::nullopt;
        int32_t cpuValue = -1;
        // A different process under the name (restarted) has no rate yet.
        if (pid && pid == counter.pid && ticks && counter.lastTicks && *ticks >= *counter.lastTicks)
            cpuValue = percentOf(static_cast<double>(*ticks - counter.lastTicks.value()),
                                 secondsBetween(counter.lastTime, now));
        // The pid, ticks and time are replaced on every sample, so a restarted process gets a rate
        // again from the following sample on.
        counter.pid = pid;
        counter.lastTicks = ticks;
        counter.lastTime = now;
        counter.series[static_cast<size_t>(ProcessSeries::cpu)].push(cpuValue);
        // Without a running instance every series gets -1; a figure that cannot be read for a
        // running instance is -1 too.
        counter.series[static_cast<size_t>(ProcessSeries::handles)].push(pid ? reader.handleCount(*pid).value_or(-1)
                                                                             : -1);
        counter.series[static_cast<size_t>(ProcessSeries::privateBytesMiB)].push(pid ? toMiB(reader.privateBytes(*pid))
                                                                                     : -1);
        counter.series[static_cast<size_t>(ProcessSeries::workingSetMiB)].push(pid ? toMiB(reader.workingSet(*pid))
                                                                                   : -1);
    }

    /// Each group's sample: the processor time its processes took since the previous sample, of
    /// those that ran then as well.
    void sampleGroups(const std::vector<ProcReader::ProcessInfo>& running)
    {
        const Clock::time_point now = Clock::now();
        // One span serves all groups, since groupTicks and groupTime are renewed together at the
        // end.
        const double seconds = secondsBetween(groupTime, now);
        TicksByPid current = groupTicksNow(running);
        for (GroupCounter& group : groups) {
            int32_t sum = 0;
            for (int pid : ProcReader::matchPattern(running, group.pattern)) {
                const uint64_t* ticks = ticksOf(current, pid);
                const uint64_t* last = ticksOf(groupTicks, pid);
                // Only a process with a reading both now and at the previous sample counts, so one
                // started since then adds nothing until the next sample. The sum of per-process
                // percentages is not capped.
                if (ticks && last && *ticks >= *last)
                    sum += percentOf(static_cast<double>(*ticks - *last), seconds);
            }
            group.load.push(sum);
        }
        groupTicks = std::move(current);
        groupTime = now;
    }

    size_t keptBytes() const
    {
        // An estimate: the Impl object plus its vectors' buffers by capacity and its strings'
        // buffers when they lie outside their objects. The reader counts only through its root
        // string.
        size_t bytes = sizeof(Impl) + heapBytes(reader.root()) + timestamps.capacity() * sizeof(DateTime) +
                       groupTicks.capacity() * sizeof(TicksByPid::value_type);
        if (cpu)
            bytes += cpu->load.keptBytes();
        if (memory)
            bytes += memory->keptBytes();
        bytes += disks.capacity() * sizeof(DiskCounter);
        for (const DiskCounter& disk : disks)
            bytes += heapBytes(disk.drive) + (disk.disk ? heapBytes(*disk.disk) : 0) + disk.load.keptBytes();
        bytes += processes.capacity() * sizeof(ProcessCounter);
        for (const ProcessCounter& process : processes) {
            bytes += heapBytes(process.name);
            for (const Runs& series : process.series)
                bytes += series.keptBytes();
        }
        bytes += groups.capacity() * sizeof(GroupCounter);
        for (const GroupCounter& group : groups)
            bytes += heapBytes(group.pattern) + group.load.keptBytes();
        return bytes;
    }
};

// Delegates with a ProcReader over "/".
Monitor::Monitor(std::shared_ptr<Log::ILog> log, const MonitorConfig& config)
    : Monitor(std::move(log), config, ProcReader("/"))
{
}

Monitor::Monitor(std::shared_ptr<Log::ILog> log, const MonitorConfig& config, ProcReader reader)
    : m_impl(std::make_unique<Impl>(std::move(log), config, std::move(reader)))
{
}

Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;
Monitor::~Monitor() = default;

void Monitor::gatherSample()
{
    Impl& impl = *m_impl;
    if (impl.cpu)
        impl.sampleCpu();
    if (impl.memory)
        impl.memory->push(impl.reader.memoryLoad().value_or(-1));
    for (DiskCounter& disk : impl.disks)
        impl.sampleDisk(disk);
    // One process list is read only when processes or groups are configured and shared by every
    // process and group, so all of them see the same snapshot.
    if (!impl.processes.empty() || !impl.groups.empty()) {
        const std::vector<ProcReader::ProcessInfo> running = impl.reader.processes();
        for (ProcessCounter& process : impl.processes)
            impl.sampleProcess(process, running);
        impl.sampleGroups(running);
    }
    // Pushed on every call, even when no counter exists.
    impl.timestamps.push_back(DateTime::now());
}

SampleBatch Monitor::nextSampleBatch()
{
    Impl& impl = *m_impl;
    SampleBatch batch;
    // std::exchange leaves an empty vector behind, so the timestamp buffer goes out with the
    // batch.
    batch.timestamps = std::exchange(impl.timestamps, {});
    if (impl.cpu)
        takeInto(batch.cpuSamples, LoadSeries::load, impl.cpu->load);
    if (impl.memory)
        takeInto(batch.memorySamples, LoadSeries::load, *impl.memory);
    // operator[] adds an entry for every drive, process and group, even when its set stays empty.
    for (DiskCounter& disk : impl.disks)
        takeInto(batch.diskSamples[disk.drive], LoadSeries::load, disk.load);
    for (ProcessCounter& process : impl.processes) {
        SampleSet<ProcessSeries>& set = batch.processSamples[process.name];
        for (size_t series = 0; series < process.series.size(); ++series)
            takeInto(set, static_cast<ProcessSeries>(series), process.series[series]);
    }
    for (GroupCounter& group : impl.groups)
        takeInto(batch.processGroupSamples[group.pattern], LoadSeries::load, group.load);
    return batch;
}

size_t Monitor::keptBytes() const
{
    return m_impl->keptBytes();
}

} // namespace Vorn::System::Resources
