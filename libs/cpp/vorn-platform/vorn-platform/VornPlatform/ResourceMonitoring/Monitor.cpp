#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Platform/InvalidOperationException.h>
#include <Vorn/System/Resources/Monitor.h>
#include <Vorn/Tasks/IManager.h>
#include <Vorn/Tasks/Task.h>
#include <Vorn/TimeSource.h>
#include <Vorn/Variant.h>
#include <VornPlatform/ResourceMonitoring/Monitor.h>

#include <string>
#include <utility>

namespace VornPlatform::ResourceMonitoring {

namespace {

/// Where what a monitor keeps is counted: its creation, and its samples after.
const Vorn::Platform::OperationRef keeping{"ResourceMonitor", "createMonitor"};

/// The bytes a text holds beside its own object: none while it is short enough to live inside it.
size_t heapBytes(const std::string& text)
{
    const auto* inside = reinterpret_cast<const char*>(&text);
    return text.data() >= inside && text.data() < inside + sizeof(text) ? 0 : text.capacity() + 1;
}

/// The figures of a refusal ("bytes=... | asked=... | maximum=... | holder=..."), without its sentence.
std::string figuresOf(const std::string& refusal)
{
    const size_t at = refusal.find(" | ");
    return at == std::string::npos ? refusal : refusal.substr(at + 3);
}

} // namespace

MonitorSettings MonitorSettings::fromJson(const Vorn::Variant& params)
{
    MonitorSettings settings;
    settings.queue = static_cast<std::string>(params["queue"]);
    settings.sampleGatheringPeriod = static_cast<int>(params["sampleGatheringPeriod"]);
    settings.monitorConfig = Vorn::System::Resources::MonitorConfig::fromJson(params["monitorConfig"].toJson());
    // A period of 0 would sample without a pause; any longer one is the caller's to choose.
    if (settings.sampleGatheringPeriod < 1)
        throw Vorn::ArgumentException(Vorn::format("Sample gathering period out of range (at least 1 s) | seconds=%d",
                                                   settings.sampleGatheringPeriod));
    return settings;
}

Monitor::Monitor(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::Tasks::IManager> tasks,
                 MonitorSettings settings, std::chrono::milliseconds idleLimit, std::shared_ptr<Vorn::TimeSource> time,
                 Vorn::Platform::Budget::Share kept)
    : m_log(std::move(log)), m_tasks(std::move(tasks)), m_settings(std::move(settings)), m_idleLimit(idleLimit),
      m_time(time ? std::move(time) : Vorn::TimeSource::real()), m_kept(std::move(kept)),
      m_lastFetch(m_time->steadyTime())
{
}

Monitor::~Monitor() = default;

int32_t Monitor::start()
{
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    // The names live on in the sampler's counters, each once: the list as given is not kept.
    const Vorn::System::Resources::MonitorConfig config = std::exchange(m_settings.monitorConfig, {});
    m_sampler = std::make_unique<Vorn::System::Resources::Monitor>(m_log, config);
    m_kept.holdBytes(keptBytesLocked(), keeping);
    std::weak_ptr<Monitor> weak = weak_from_this();
    auto task = std::make_shared<Vorn::Tasks::Task>(
        "Resource Monitor",
        [weak](Vorn::Tasks::RunContext&) {
            if (const auto self = weak.lock())
                self->sample();
            return true;
        },
        [weak](Vorn::Tasks::FinishContext& context) {
            // Its task gone (cancelled, or its queue emptied or removed), the monitor has ended:
            // no sample will come again.
            if (const auto self = weak.lock(); self && context.lastFinishCallback)
                self->taskEnded();
        });
    Vorn::Tasks::TaskOptions options;
    options.setRepeatAfter(std::chrono::milliseconds(int64_t(m_settings.sampleGatheringPeriod) * 1000), std::nullopt);
    task->setOptions(options);
    m_taskId = m_tasks->addTask(task, m_settings.queue).id;
    return m_taskId;
}

void Monitor::stop()
{
    int32_t taskId = 0;
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        taskId = m_taskId;
    }
    // Without the lock: a run waiting for it can finish, so the cancel does not wait for ever.
    if (taskId != 0)
        m_tasks->cancelTask(taskId);
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    dropSampler();
}

void Monitor::dropSampler()
{
    m_sampler.reset();
    m_kept.release();
}

size_t Monitor::keptBytesLocked() const
{
    return sizeof(Monitor) + heapBytes(m_settings.queue) +
           (m_sampler ? sizeof(Vorn::System::Resources::Monitor) + m_sampler->keptBytes() : 0);
}

size_t Monitor::keptBytes() const
{
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    return keptBytesLocked();
}

bool Monitor::countSample()
{
    try {
        m_kept.holdBytes(keptBytesLocked(), keeping);
        return true;
    } catch (const Vorn::Platform::InvalidOperationException& e) {
        // The caller's part is full (this monitor's samples, or its other monitors'): the samples
        // nobody fetched go, as past the threshold.
        if (!m_thresholdWarned) {
            m_log->warning(Vorn::format("Resource monitor sample threshold exceeded. Samples discarded. | id=%d | %s",
                                        m_taskId, figuresOf(e.what()).c_str()));
            m_thresholdWarned = true;
        }
        m_sampler->nextSampleBatch();
    }
    try {
        m_kept.holdBytes(keptBytesLocked(), keeping);
        return true;
    } catch (const Vorn::Platform::InvalidOperationException& e) {
        m_log->warning(Vorn::format("Resource monitor ended: its counters exceed what its caller may keep | id=%d | %s",
                                    m_taskId, figuresOf(e.what()).c_str()));
        return false;
    }
}

void Monitor::sample()
{
    int32_t endTask = 0;
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        if (!m_sampler)
            return;
        if (Vorn::longerThan(m_time->steadyTime() - m_lastFetch, m_idleLimit)) {
            m_expired = true;
            dropSampler();
            endTask = m_taskId;
            m_log->warning(
                Vorn::format("Resource monitor ended: its samples were not fetched | id=%d | idleLimitMs=%lld",
                             m_taskId, static_cast<long long>(m_idleLimit.count())));
        } else {
            m_sampler->gatherSample();
            if (++m_sampleCount > maxUnfetchedSamples) {
                if (!m_thresholdWarned) {
                    m_log->warning("Resource monitor sample threshold exceeded. Samples discarded.");
                    m_thresholdWarned = true;
                }
                m_sampler->nextSampleBatch();
            }
            if (!countSample()) {
                m_expired = true;
                dropSampler();
                endTask = m_taskId;
            }
        }
    }
    // Asynchronously: this very run belongs to the task.
    if (endTask != 0)
        m_tasks->cancelTaskAsync(endTask);
}

void Monitor::taskEnded()
{
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    m_expired = true;
    dropSampler();
}

Vorn::System::Resources::SampleBatch Monitor::nextSampleBatch()
{
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    m_sampleCount = 0;
    m_thresholdWarned = false;
    m_lastFetch = m_time->steadyTime();
    if (!m_sampler)
        return {};
    Vorn::System::Resources::SampleBatch batch = m_sampler->nextSampleBatch();
    // Only less is kept than was counted after the last sample: this gives bytes back, never asks.
    m_kept.holdBytes(keptBytesLocked(), keeping);
    return batch;
}

bool Monitor::expired() const
{
    return m_expired.load();
}

} // namespace VornPlatform::ResourceMonitoring
