#pragma once

#include <Vorn/Export.h>
#include <Vorn/System/Resources/MonitorConfig.h>
#include <Vorn/System/Resources/ProcReader.h>
#include <Vorn/System/Resources/SampleBatch.h>

#include <cstddef>
#include <memory>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::System::Resources {

/// Samples the load of the machine (processor, memory, disks) and of chosen processes and
/// process groups. The owner calls gatherSample() at its own period and collects with
/// nextSampleBatch(). Rates are measured between samples; a baseline is taken at
/// construction, so the first sample already has one. No lock: the owner serialises calls.
class VORN_API Monitor {
public:
    Monitor(std::shared_ptr<Vorn::Log::ILog> log, const MonitorConfig& config);
    /// The same over another /proc and /sys (tests).
    Monitor(std::shared_ptr<Vorn::Log::ILog> log, const MonitorConfig& config, ProcReader reader);
    Monitor(Monitor&&) noexcept;
    Monitor& operator=(Monitor&&) noexcept;
    ~Monitor();

    /// Appends one value to every series (-1 where the figure could not be read) and the
    /// current local time. Never throws for an unreadable figure.
    void gatherSample();
    /// Everything gathered since the previous batch; empties the buffers.
    SampleBatch nextSampleBatch();
    /// The memory the monitor keeps, in bytes: its counters and names and the samples gathered since
    /// the last batch, as they are kept (a series as runs of equal values, each name once).
    size_t keptBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Vorn::System::Resources
