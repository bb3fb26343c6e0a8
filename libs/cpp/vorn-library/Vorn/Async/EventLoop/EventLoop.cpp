#include <Vorn/Async/EventLoop/EventLoop.h>
#include <Vorn/Exception.h>
#include <Vorn/Format.h>
#include <Vorn/Log/LogNull.h>
#include <Vorn/TimeSource.h>

#include <algorithm>

namespace Vorn::Async::EventLoop {

namespace {

constexpr int CallbackBatch = 32;

} // namespace

EventLoop::EventLoop() : EventLoop(std::make_shared<Vorn::Log::LogNull>()) {}

EventLoop::EventLoop(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time)
    : m_monitor(std::make_shared<Vorn::Log::LogNull>(), &EventLoop::msgToString), m_timerEvent(false),
      m_log(std::move(log)), m_time(time ? std::move(time) : Vorn::TimeSource::real())
{
}

EventLoop::~EventLoop() = default;

std::string EventLoop::msgToString(int id)
{
    switch (id) {
    case Msg::Stop:
        return "Stop";
    case Msg::Callback:
        return "Callback";
    case Msg::TimeoutChanged:
        return "Timeout changed";
    default:
        return Vorn::format("#%d", id);
    }
}

void EventLoop::call(Vorn::UniqueFunction<void()>&& fn)
{
    m_queue.push(std::make_unique<MsgCall>(std::move(fn)));
}

void EventLoop::call(Vorn::UniqueFunction<void()>&& fn, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    const auto now = m_time->steadyTime();
    // A delay beyond what the clock can count would wrap into the past and run at once: it is
    // held at the clock's end, which no loop reaches.
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
    const auto due = now + std::min(delay, room);
    // After every timer due at the same time or earlier, so equal due times keep their order.
    auto pos = m_timers.end();
    while (pos != m_timers.begin() && std::prev(pos)->due > due)
        --pos;
    const bool first = pos == m_timers.begin();
    m_timers.insert(pos, Timer{due, std::move(fn)});
    if (first)
        m_timerEvent.set();
}

void EventLoop::stopAsync()
{
    m_queue.push(std::make_unique<Msg>(Msg::Stop));
}

EventLoop& EventLoop::on(WaitHandle handle, Vorn::UniqueFunction<void()>&& fn, bool once)
{
    std::lock_guard lock(m_mutex);
    int id = Msg::FirstHandle + m_nextHandleId++;
    if (id == Msg::WaitTimeout) // that number already means "the wait timed out"
        id = Msg::FirstHandle + m_nextHandleId++;
    m_monitor.add(id, handle, once);
    m_handlers[id] = std::make_shared<Vorn::UniqueFunction<void()>>(std::move(fn));
    // A loop waiting in another thread polls the old set: wake it so that it takes the new one.
    if (m_running)
        m_timerEvent.set();
    return *this;
}

EventLoop& EventLoop::on(const IFuture& future, Vorn::UniqueFunction<void()>&& fn, bool once)
{
    return on(future.handle(), std::move(fn), once);
}

bool EventLoop::remove(WaitHandle handle)
{
    std::shared_ptr<Vorn::UniqueFunction<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        const int id = m_monitor.remove(handle);
        if (id == 0)
            return false;
        auto it = m_handlers.find(id);
        if (it != m_handlers.end()) {
            dropped = std::move(it->second);
            m_handlers.erase(it);
        }
        if (m_running)
            m_timerEvent.set();
    }
    return true;
}

void EventLoop::cleanUp()
{
    std::list<Timer> timers;
    std::unordered_map<int, std::shared_ptr<Vorn::UniqueFunction<void()>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
        timers.swap(m_timers);
        handlers.swap(m_handlers);
        m_monitor.clear();
        m_nextHandleId = 0;
        m_running = false;
        m_timerEvent.reset();
    }
    // The dropped callbacks are destroyed here, without the lock.
}

void EventLoop::run()
{
    struct CleanUp {
        EventLoop* loop;
        ~CleanUp() { loop->cleanUp(); }
    } cleanUpGuard{this};

    std::unique_lock lock(m_mutex);
    m_running = true;
    m_monitor.add(Msg::TimeoutChanged, m_timerEvent.handle(), false);
    m_monitor.add(m_queue);

    for (;;) {
        if (!lock.owns_lock())
            lock.lock();
        // Due timers go to the queue behind what is there; the wait lasts until the next one.
        std::chrono::milliseconds timeout(-1);
        while (!m_timers.empty()) {
            const int left = m_time->pollTimeout(m_timers.front().due);
            if (left > 0) {
                timeout = std::chrono::milliseconds(left);
                break;
            }
            m_queue.push(std::make_unique<MsgCall>(std::move(m_timers.front().fn)));
            m_timers.pop_front();
        }

        std::unique_ptr<Msg> msg = m_monitor.wait(lock, timeout);
        std::shared_ptr<Vorn::UniqueFunction<void()>> handler;
        if (msg->id >= Msg::FirstHandle && msg->id != Msg::WaitTimeout) {
            auto it = m_handlers.find(msg->id);
            if (it == m_handlers.end())
                throw std::out_of_range(Vorn::format("Event Loop: no callback for handle message #%d", msg->id));
            handler = it->second;
        }
        lock.unlock();

        switch (msg->id) {
        case Msg::Stop:
            return;
        case Msg::Callback:
            static_cast<MsgCall&>(*msg).fn();
            // Take a few more posted messages without another poll; the bound keeps timers and
            // registered descriptors served between batches.
            for (int i = 0; i < CallbackBatch; ++i) {
                std::unique_ptr<Msg> next = m_queue.pop();
                if (!next)
                    break;
                if (next->id == Msg::Stop)
                    return;
                static_cast<MsgCall&>(*next).fn();
            }
            break;
        case Msg::TimeoutChanged:
        case Msg::WaitTimeout:
            break;
        case Msg::Invalid:
            throw Vorn::GenericException("Event Loop: invalid Windows event handle", 0);
        default:
            (*handler)();
            break;
        }
    }
}

} // namespace Vorn::Async::EventLoop
