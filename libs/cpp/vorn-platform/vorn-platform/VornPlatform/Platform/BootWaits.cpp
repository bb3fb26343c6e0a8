/*
 * Keeps a stack of the boot's declared waits under a mutex, and one call abandonment that stop()
 * abandons until finish() marks the boot over. begin pushes an entry and returns a Wait whose
 * destructor removes that entry by id. report and current describe the last entry, and only report
 * updates its record time.
 */
#include <Vorn/Async/CallAbandonment.h>
#include <Vorn/Format.h>
#include <VornPlatform/Platform/BootWaits.h>

#include <algorithm>
#include <utility>

namespace VornPlatform {

BootWaits::BootWaits() : m_stop(std::make_shared<Vorn::Async::CallAbandonment>()) {}

BootWaits::~BootWaits() = default;

void BootWaits::stop()
{
    // Once finish() has run, stop() leaves the abandonment untouched, so stopped() stays false.
    if (m_finished.load()) {
        // A stop of the running host: the calls begun while it booted are the running host's now,
        // and stop as its calls do.
        return;
    }
    // No grace: the boot's waits end at once, and the boot with them.
    m_stop->abandon(std::chrono::milliseconds(0));
}

bool BootWaits::stopped() const
{
    return m_stop->abandoned();
}

std::shared_ptr<Vorn::Async::CallAbandonment> BootWaits::callStop() const
{
    // Null after finish(), so calls begun then are not tied to the boot's stop.
    return m_finished.load() ? nullptr : m_stop;
}

void BootWaits::finish()
{
    m_finished = true;
}

// The moved-from Wait gets a null owner, so only one of the two destructors ends the wait.
BootWaits::Wait::Wait(Wait&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_id(other.m_id) {}

BootWaits::Wait::~Wait()
{
    if (m_owner != nullptr) {
        // Erases by id rather than popping the back, so a wait that ends out of order removes only
        // itself. An id that is already gone removes nothing.
        m_owner->end(m_id);
    }
}

BootWaits::Wait BootWaits::begin(std::string what, std::chrono::steady_clock::time_point now,
                                 std::chrono::milliseconds limit)
{
    Vorn::MutexLock lock(m_mutex);
    const uint64_t id = m_nextId++;
    m_waits.push_back(Entry{id, std::move(what), now, limit, std::nullopt});
    return Wait(this, id);
}

void BootWaits::end(uint64_t id)
{
    Vorn::MutexLock lock(m_mutex);
    std::erase_if(m_waits, [id](const Entry& entry) { return entry.id == id; });
}

namespace {

template <class Entry> BootWaits::Report reportOf(const Entry& entry, std::chrono::steady_clock::time_point now)
{
    BootWaits::Report report;
    report.what = entry.what;
    // Waited is clamped at 0 when now is earlier than since. Left: a limit of 30 s with 12 s
    // waited gives 18 s; with 40 s waited it gives 0.
    report.waited = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.since));
    report.limit = entry.limit;
    report.left = std::max(std::chrono::milliseconds(0), entry.limit - report.waited);
    return report;
}

} // namespace

std::optional<BootWaits::Report> BootWaits::report(std::chrono::steady_clock::time_point now,
                                                   std::chrono::milliseconds period)
{
    Vorn::MutexLock lock(m_mutex);
    if (m_waits.empty()) {
        return std::nullopt;
    }
    Entry& current = m_waits.back();
    Report report = reportOf(current, now);
    // A wait with a limit is told as it begins; one without, once it has lasted a period.
    const auto last =
        current.recordedAt ? *current.recordedAt : (current.limit.count() > 0 ? now - period : current.since);
    report.due = now - last >= period;
    if (report.due) {
        current.recordedAt = now;
    }
    return report;
}

std::optional<BootWaits::Report> BootWaits::current(std::chrono::steady_clock::time_point now) const
{
    Vorn::MutexLock lock(m_mutex);
    if (m_waits.empty()) {
        return std::nullopt;
    }
    return reportOf(m_waits.back(), now);
}

std::string BootWaits::record(const Report& report)
{
    // Waited is cut to whole seconds, and a limit of 0 prints "none".
    return Vorn::format("Boot waits | for=%s | waited=%llds | limit=%s", report.what.c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(report.waited).count()),
                        report.limit.count() > 0 ? Vorn::formatDuration(report.limit).c_str() : "none");
}

} // namespace VornPlatform
