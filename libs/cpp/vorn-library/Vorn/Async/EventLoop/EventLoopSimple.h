#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <Vorn/Async/EventLoop/IEventLoop.h>
#include <Vorn/Async/SyncEvent.h>
#include <Vorn/Export.h>

namespace Vorn::Async::EventLoop {

/// A callback waiting in an EventLoopSimple, due at `due` (100-ns units of the steady clock).
struct Callback {
    Vorn::UniqueFunction<void()> fn;
    int64_t due = 0;
};

/// An event loop made only of a time-ordered list of callbacks: immediate and delayed calls and
/// a stop request, no handles. A stop request overtakes callbacks still waiting (they are
/// dropped, not run). Once `run` has returned the loop is spent: posting is ignored and a
/// second `run` throws InvalidOperationException. `call` and `stopAsync` may be used from any
/// thread; callbacks run one at a time on the thread in `run`, never under the lock.
class VORN_API EventLoopSimple : public IEventLoop {
public:
    EventLoopSimple() = default;
    ~EventLoopSimple() override;
    EventLoopSimple(const EventLoopSimple&) = delete;
    EventLoopSimple& operator=(const EventLoopSimple&) = delete;

    void run() override;
    void call(Vorn::UniqueFunction<void()>&& fn, std::chrono::milliseconds delay) override;
    void call(Vorn::UniqueFunction<void()>&& fn) override;
    void stopAsync() override;

private:
    std::shared_ptr<Callback> nextCallback();

    std::mutex m_mutex;
    SyncEvent m_event{true};
    std::list<std::shared_ptr<Callback>> m_callbacks;
    bool m_stopped = false;
    bool m_started = false;
};

} // namespace Vorn::Async::EventLoop
