#include <Vorn/System/Resources/Monitor.h>

#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/System/SystemInfo.h>

#include <chrono>
#include <map>

namespace Vorn::System::Resources {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

struct CpuCounter {
    std::optional<ProcReader::CpuTimes> last;
    SampleSet<LoadSeries> samples;
};

struct DiskCounter {
    std::string drive;
    std::optional<std::string> disk; // none for a mount without a block device
    std::optional<uint64_t> lastTicks;
    Clock::time_point lastTime;
    SampleSet<LoadSeries> samples;
};

struct ProcessCounter {
    std::string name;
    std::optional<int> pid;
    std::optional<uint64_t> lastTicks;
    Clock::time_point lastTime;
    SampleSet<ProcessSeries> samples;
};

struct GroupCounter {
    std::string pattern;
    std::map<int, uint64_t> lastTicks; // per process seen at the previous sample
    Clock::time_point lastTime;
    SampleSet<LoadSeries> samples;
};

int32_t toMiB(std::optional<uint64_t> bytes)
{
    return bytes ? static_cast<int32_t>(*bytes / 1024 / 1024) : -1;
}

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
    std::vector<std::string> processNames;
    std::vector<std::string> processGroupNames;
    ProcReader reader;
    std::vector<DateTime> timestamps;
    std::optional<CpuCounter> cpu;
    std::optional<SampleSet<LoadSeries>> memory;
    std::vector<DiskCounter> disks;
    std::vector<ProcessCounter> processes;
    std::vector<GroupCounter> groups;

    Impl(std::shared_ptr<Log::ILog> logger, const MonitorConfig& config, ProcReader procReader)
        : log(std::move(logger)), monitorCPU(config.monitorCPU), monitorMemory(config.monitorMemory),
          monitorDisks(config.monitorDisks), processNames(config.processes), processGroupNames(config.processGroups),
          reader(std::move(procReader))
    {
        guarded([this] { buildCpu(); });
        guarded([this] {
            if (monitorMemory)
                memory.emplace();
        });
        if (monitorDisks)
            buildDisks();
        const std::vector<ProcReader::ProcessInfo> running = processNames.empty() && processGroupNames.empty()
                                                                 ? std::vector<ProcReader::ProcessInfo>{}
                                                                 : reader.processes();
        const Clock::time_point now = Clock::now();
        for (const std::string& name : processNames) {
            if (name.empty())
                throw GenericException(format("Can not create monitor for process %s", name.c_str()));
            ProcessCounter counter{name, ProcReader::findInstance(running, name), std::nullopt, now, {}};
            if (counter.pid)
                counter.lastTicks = reader.cpuTicks(*counter.pid);
            processes.push_back(std::move(counter));
        }
        for (const std::string& pattern : processGroupNames) {
            if (pattern.empty())
                throw GenericException(format("Can not create monitor for process group %s", pattern.c_str()));
            GroupCounter counter{pattern, {}, now, {}};
            for (int pid : ProcReader::matchPattern(running, pattern)) {
                if (auto ticks = reader.cpuTicks(pid))
                    counter.lastTicks[pid] = *ticks;
            }
            groups.push_back(std::move(counter));
        }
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
        guarded([&] { drives = SystemInfo::getDriveLettersIn(reader.root().empty() ? "/" : reader.root()); });
        // Each drive on its own: one that fails (a network mount, a vanished device) must not
        // keep the others from being sampled.
        for (const std::string& drive : drives) {
            guarded([&] {
                DiskCounter counter;
                counter.drive = drive;
                counter.disk = reader.diskOfMount(drive);
                if (counter.disk) {
                    counter.lastTicks = reader.ioTicks(*counter.disk);
                    if (!counter.lastTicks)
                        throw GenericException(format("Can not create disk monitor for disk %s", drive.c_str()));
                }
                counter.lastTime = Clock::now();
                disks.push_back(std::move(counter));
            });
        }
    }

    void sampleCpu()
    {
        std::optional<ProcReader::CpuTimes> now = reader.cpuTimes();
        int32_t value = -1;
        if (now && cpu->last && now->total >= cpu->last->total && now->idle >= cpu->last->idle) {
            const uint64_t total = now->total - cpu->last->total;
            const uint64_t idle = now->idle - cpu->last->idle;
            value = total == 0 ? 0 : static_cast<int32_t>(100 * (total - std::min(idle, total)) / total);
        }
        if (now)
            cpu->last = now;
        cpu->samples[LoadSeries::load].push_back(value);
    }

    void sampleDisk(DiskCounter& counter)
    {
        int32_t value = -1;
        const Clock::time_point now = Clock::now();
        if (counter.disk) {
            std::optional<uint64_t> ticks = reader.ioTicks(*counter.disk);
            const double elapsedMs = secondsBetween(counter.lastTime, now) * 1000.0;
            if (ticks && counter.lastTicks && *ticks >= *counter.lastTicks) {
                value = elapsedMs <= 0
                            ? 0
                            : static_cast<int32_t>(std::min(100.0, static_cast<double>(*ticks - *counter.lastTicks) *
                                                                       100.0 / elapsedMs));
            }
            counter.lastTicks = ticks;
        }
        counter.lastTime = now;
        counter.samples[LoadSeries::load].push_back(value);
    }

    void sampleProcess(ProcessCounter& counter, const std::vector<ProcReader::ProcessInfo>& running)
    {
        const Clock::time_point now = Clock::now();
        std::optional<int> pid = ProcReader::findInstance(running, counter.name);
        std::optional<uint64_t> ticks = pid ? reader.cpuTicks(*pid) : std::nullopt;
        int32_t cpuValue = -1;
        // A different process under the name (restarted) has no rate yet.
        if (pid && pid == counter.pid && ticks && counter.lastTicks && *ticks >= *counter.lastTicks)
            cpuValue =
                percentOf(static_cast<double>(*ticks - *counter.lastTicks), secondsBetween(counter.lastTime, now));
        counter.pid = pid;
        counter.lastTicks = ticks;
        counter.lastTime = now;
        counter.samples[ProcessSeries::cpu].push_back(cpuValue);
        counter.samples[ProcessSeries::handles].push_back(pid ? reader.handleCount(*pid).value_or(-1) : -1);
        counter.samples[ProcessSeries::privateBytesMiB].push_back(pid ? toMiB(reader.privateBytes(*pid)) : -1);
        counter.samples[ProcessSeries::workingSetMiB].push_back(pid ? toMiB(reader.workingSet(*pid)) : -1);
    }

    void sampleGroup(GroupCounter& counter, const std::vector<ProcReader::ProcessInfo>& running)
    {
        const Clock::time_point now = Clock::now();
        const double seconds = secondsBetween(counter.lastTime, now);
        std::map<int, uint64_t> current;
        int32_t sum = 0;
        for (int pid : ProcReader::matchPattern(running, counter.pattern)) {
            std::optional<uint64_t> ticks = reader.cpuTicks(pid);
            if (!ticks)
                continue;
            current[pid] = *ticks;
            auto last = counter.lastTicks.find(pid);
            if (last != counter.lastTicks.end() && *ticks >= last->second)
                sum += percentOf(static_cast<double>(*ticks - last->second), seconds);
        }
        counter.lastTicks = std::move(current);
        counter.lastTime = now;
        counter.samples[LoadSeries::load].push_back(sum);
    }
};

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
        (*impl.memory)[LoadSeries::load].push_back(impl.reader.memoryLoad().value_or(-1));
    for (DiskCounter& disk : impl.disks)
        impl.sampleDisk(disk);
    if (!impl.processes.empty() || !impl.groups.empty()) {
        const std::vector<ProcReader::ProcessInfo> running = impl.reader.processes();
        for (ProcessCounter& process : impl.processes)
            impl.sampleProcess(process, running);
        for (GroupCounter& group : impl.groups)
            impl.sampleGroup(group, running);
    }
    impl.timestamps.push_back(DateTime::now());
}

SampleBatch Monitor::nextSampleBatch()
{
    Impl& impl = *m_impl;
    SampleBatch batch;
    batch.timestamps = std::move(impl.timestamps);
    impl.timestamps.clear();
    if (impl.cpu) {
        batch.cpuSamples = std::move(impl.cpu->samples);
        impl.cpu->samples.clear();
    }
    if (impl.memory) {
        batch.memorySamples = std::move(*impl.memory);
        impl.memory->clear();
    }
    for (DiskCounter& disk : impl.disks) {
        batch.diskSamples[disk.drive] = std::move(disk.samples);
        disk.samples.clear();
    }
    for (ProcessCounter& process : impl.processes) {
        batch.processSamples[process.name] = std::move(process.samples);
        process.samples.clear();
    }
    for (GroupCounter& group : impl.groups) {
        batch.processGroupSamples[group.pattern] = std::move(group.samples);
        group.samples.clear();
    }
    return batch;
}

} // namespace Vorn::System::Resources
