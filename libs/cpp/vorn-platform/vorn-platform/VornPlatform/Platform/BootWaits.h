#pragma once

#include <Vorn/ThreadSafety.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vorn::Async {
class CallAbandonment;
}

namespace VornPlatform {

/// The long waits of the boot and the stop that ends them. A step about to wait for something that
/// may take long (a PHP worker's first answer, say) says what it waits for and up to when; the
/// platform's watch, on another thread, logs it as it begins and every period after, and tells the
/// service manager the boot goes on. A stop while the host boots ends every call the boot makes:
/// whatever waits on a peer for a call (a PHP worker's answer) asks callStop() as the call begins,
/// whichever step or thread made it, and ends its wait when that stop is given; the boot then ends
/// as a stop.
class BootWaits {
public:
    BootWaits();
    ~BootWaits();
    BootWaits(const BootWaits&) = delete;
    BootWaits& operator=(const BootWaits&) = delete;

    /// Ends the waits of the boot, those under way and those to come: from any thread, once. After
    /// finish() it changes nothing.
    void stop();
    bool stopped() const;
    /// Abandoned by stop(): what a wait hands to whatever it waits on (the worker pool).
    const std::shared_ptr<Vorn::Async::CallAbandonment>& stopRequest() const { return m_stop; }
    /// What a call beginning now must end at: stopRequest() while the boot runs (a call that begins
    /// once it is stopped is withdrawn at once), none once the boot is over.
    std::shared_ptr<Vorn::Async::CallAbandonment> callStop() const;
    /// The boot is over: it has booted, failed, or its stop begins to stop what it started. The
    /// calls made from then on are the stop's or the running host's, not the boot's.
    void finish();
    bool finished() const { return m_finished.load(); }

    /// One wait of the boot, current while this object lives.
    class Wait {
    public:
        Wait(Wait&& other) noexcept;
        Wait& operator=(Wait&&) = delete;
        Wait(const Wait&) = delete;
        ~Wait();

    private:
        friend class BootWaits;
        Wait(BootWaits* owner, uint64_t id) : m_owner(owner), m_id(id) {}
        BootWaits* m_owner;
        uint64_t m_id;
    };
    /// `what` names what the boot waits for (with a worker's command line), `limit` how long it
    /// may take, from `now` (0: a wait without a limit of its own, which is not announced at once
    /// either: a boot step, recorded only once it has lasted a period). Waits nest: the latest
    /// begun that has not ended is the current one.
    [[nodiscard]] Wait begin(std::string what, std::chrono::steady_clock::time_point now,
                             std::chrono::milliseconds limit);

    /// What the watch tells about the current wait.
    struct Report {
        std::string what;
        std::chrono::milliseconds waited{0};
        /// 0 for a wait without a limit of its own.
        std::chrono::milliseconds limit{0};
        /// Time left before the wait's limit, never below 0.
        std::chrono::milliseconds left{0};
        /// Whether a record is due now: the wait is new to the watch, or `period` has passed since
        /// its last record. Each report that says so counts as that record.
        bool due = false;
    };
    /// The current wait at `now`, none while the boot waits for nothing declared.
    std::optional<Report> report(std::chrono::steady_clock::time_point now, std::chrono::milliseconds period);
    /// The current wait at `now` as report() tells it, never due, counting as no record.
    std::optional<Report> current(std::chrono::steady_clock::time_point now) const;
    /// "Boot waits | for=... | waited=...s | limit=..." of a report.
    static std::string record(const Report& report);

    /// How often the watch logs a wait.
    static constexpr std::chrono::seconds recordPeriod{10};

private:
    void end(uint64_t id);

    const std::shared_ptr<Vorn::Async::CallAbandonment> m_stop;
    std::atomic<bool> m_finished{false};
    mutable Vorn::Mutex m_mutex;
    struct Entry {
        uint64_t id;
        std::string what;
        std::chrono::steady_clock::time_point since;
        std::chrono::milliseconds limit;
        /// When the watch last recorded it; none yet.
        std::optional<std::chrono::steady_clock::time_point> recordedAt;
    };
    uint64_t m_nextId VORN_GUARDED_BY(m_mutex) = 1;
    /// The waits under way, the current one last: a few at most (a step and the wait inside it).
    std::vector<Entry> m_waits VORN_GUARDED_BY(m_mutex);
};

} // namespace VornPlatform
