#include <Vorn/Async/EventLoop/EventLoopSimple.h>

#include <Vorn/Exception.h>

namespace Vorn::Async::EventLoop {

namespace {

int64_t nowTicks()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

} // namespace

EventLoopSimple::~EventLoopSimple() = default;

void EventLoopSimple::call(Vorn::UniqueFunction<void()>&& fn, std::chrono::milliseconds delay)
{
    std::unique_lock lock(m_mutex);
    if (m_stopped) {
        lock.unlock(); // the function's captures are released outside the lock
        Vorn::UniqueFunction<void()> dropped(std::move(fn));
        return;
    }
    auto callback = std::make_shared<Callback>();
    callback->fn = std::move(fn);
    callback->due = nowTicks() + delay.count() * 10000;
    auto it = m_callbacks.begin();
    while (it != m_callbacks.end() && (!*it || (*it)->due <= callback->due))
        ++it;
    const bool first = it == m_callbacks.begin();
    m_callbacks.insert(it, std::move(callback));
    if (first)
        m_event.set();
}

void EventLoopSimple::call(Vorn::UniqueFunction<void()>&& fn)
{
    call(std::move(fn), std::chrono::milliseconds(0));
}

void EventLoopSimple::stopAsync()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    m_callbacks.push_front(nullptr);
    m_event.set();
}

std::shared_ptr<Callback> EventLoopSimple::nextCallback()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_callbacks.empty()) {
            m_event.reset();
            m_event.wait(lock);
            continue;
        }
        std::shared_ptr<Callback> first = m_callbacks.front();
        const int64_t remaining = first ? first->due - nowTicks() : 0;
        if (remaining <= 0) {
            m_callbacks.pop_front();
            return first;
        }
        m_event.reset();
        // Any fraction of a millisecond counts as a whole one, so the wait never ends early.
        m_event.waitFor(lock, std::chrono::milliseconds((remaining + 9999) / 10000));
        // Signalled or not, look again: an earlier entry may have come to the front.
    }
}

void EventLoopSimple::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            throw InvalidOperationException("The simple event loop has already run; a new loop is needed");
        m_started = true;
    }
    struct CleanUp {
        EventLoopSimple& loop;
        ~CleanUp()
        {
            std::list<std::shared_ptr<Callback>> dropped;
            std::lock_guard lock(loop.m_mutex);
            dropped.swap(loop.m_callbacks);
            loop.m_stopped = true;
            // `dropped` is destroyed after the lock guard: callback captures die outside the lock.
        }
    } cleanUp{*this};
    for (;;) {
        std::shared_ptr<Callback> callback = nextCallback();
        if (!callback)
            return;
        callback->fn();
    }
}

} // namespace Vorn::Async::EventLoop
