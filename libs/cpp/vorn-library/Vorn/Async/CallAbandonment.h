#pragma once

#include <Vorn/Async/Event.h>
#include <Vorn/Export.h>
#include <Vorn/ThreadSafety.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace Vorn::Async {

/// A caller's word that it no longer waits for a call it made: a call that has not begun yet is
/// withdrawn, one under way may run on for the grace given, then it is cut. Given once, from any
/// thread; whoever runs the call watches fd() or asks to be woken (onAbandoned). Thread-safe.
class VORN_API CallAbandonment {
public:
    class Wake;

    CallAbandonment();
    ~CallAbandonment();
    CallAbandonment(const CallAbandonment&) = delete;
    CallAbandonment& operator=(const CallAbandonment&) = delete;

    /// The caller gives up: the first time only, later ones change nothing. Runs the wakes
    /// registered, on this thread, after the lock.
    void abandon(std::chrono::milliseconds grace);
    bool abandoned() const { return m_abandoned.load(); }
    /// How long a call under way may run on once abandoned.
    std::chrono::milliseconds grace() const { return std::chrono::milliseconds(m_graceMs.load()); }
    /// Readable once abandoned, for a wait that polls descriptors.
    int fd() const { return m_event.fd(); }

    /// Runs `wake` once the call is abandoned (at once, on this thread, when it is already), for a
    /// wait that cannot poll fd(). The registration lasts as long as the returned object, whose end
    /// waits for a wake under way: what the wake uses may go once it has ended. A wake must not
    /// end a registration of the same abandonment.
    [[nodiscard]] Wake onAbandoned(std::function<void()> wake);

    /// Marks the call this thread makes to `target` (a service reference, say) as the one the
    /// abandonment is for, while it lives: whoever runs that call finds it with current(). Calls to
    /// other targets made meanwhile on this thread are not concerned. Scopes nest.
    class VORN_API Scope {
    public:
        Scope(std::shared_ptr<CallAbandonment> abandonment, std::string target);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class CallAbandonment;
        std::shared_ptr<CallAbandonment> m_abandonment;
        std::string m_target;
        Scope* m_previous;
    };
    /// The abandonment of the call to `target` this thread makes now; null when no scope names it.
    static std::shared_ptr<CallAbandonment> current(std::string_view target);

private:
    using WakeList = std::list<std::function<void()>>;
    void unregister(WakeList::iterator entry);

    Event m_event{true};
    std::atomic<bool> m_abandoned{false};
    std::atomic<int64_t> m_graceMs{0};
    Vorn::Mutex m_mutex;
    std::condition_variable m_wakesRan;
    WakeList m_wakes VORN_GUARDED_BY(m_mutex);
    bool m_waking VORN_GUARDED_BY(m_mutex) = false;
};

/// A registration of CallAbandonment::onAbandoned; ends with this object.
class VORN_API CallAbandonment::Wake {
public:
    Wake() = default;
    Wake(Wake&& other) noexcept;
    Wake& operator=(Wake&& other) noexcept;
    ~Wake();

private:
    friend class CallAbandonment;
    Wake(CallAbandonment* owner, WakeList::iterator entry) : m_owner(owner), m_entry(entry) {}
    void release();

    CallAbandonment* m_owner = nullptr;
    WakeList::iterator m_entry;
};

} // namespace Vorn::Async
