#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Format.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <algorithm>

namespace VornPlatform {

BootWaits::BootWaits() : m_stop(std::make_shared<Vorn::Async::CallAbandonment>()) {}

BootWaits::~BootWaits() = default;

void BootWaits::stop()
{
    // No grace: the boot's waits end at once, and the boot with them.
    m_stop->abandon(std::chrono::milliseconds(0));
}

bool BootWaits::stopped() const
{
    return m_stop->abandoned();
}

BootWaits::Wait::Wait(Wait&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_id(other.m_id) {}

BootWaits::Wait::~Wait()
{
    if (m_owner != nullptr) {
        m_owner->end(m_id);
    }
}

BootWaits::Wait BootWaits::begin(std::string what, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds limit)
{
    Vorn::MutexLock lock(m_mutex);
    m_currentId = m_nextId++;
    m_what = std::move(what);
    m_since = now;
    m_limit = limit;
    return Wait(this, m_currentId);
}

void BootWaits::end(uint64_t id)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_currentId == id) {
        m_currentId = 0;
        m_what.clear();
    }
}

std::optional<BootWaits::Report> BootWaits::report(std::chrono::steady_clock::time_point now,
                                                   std::chrono::milliseconds period)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_currentId == 0) {
        return std::nullopt;
    }
    Report report;
    report.what = m_what;
    report.waited =
        std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(now - m_since));
    report.limit = m_limit;
    report.left = std::max(std::chrono::milliseconds(0), m_limit - report.waited);
    report.due = m_recordedId != m_currentId || now - m_recordedAt >= period;
    if (report.due) {
        m_recordedId = m_currentId;
        m_recordedAt = now;
    }
    return report;
}

std::string BootWaits::record(const Report& report)
{
    return Vorn::format("Boot waits | for=%s | waited=%llds | limit=%s", report.what.c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(report.waited).count()),
                        Vorn::formatDuration(report.limit).c_str());
}

} // namespace VornPlatform
