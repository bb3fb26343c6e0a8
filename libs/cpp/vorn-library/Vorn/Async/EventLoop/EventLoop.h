#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <Vorn/Async/Event.h>
#include <Vorn/Async/EventLoop/IEventLoop.h>
#include <Vorn/Async/EventLoop/MsgMonitor.h>
#include <Vorn/Async/EventLoop/MsgQueue.h>
#include <Vorn/Async/WaitHandle.h>
#include <Vorn/Export.h>

namespace Vorn {
class TimeSource;
}
namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::EventLoop {

/// A single-thread message loop over descriptors: posted callbacks, timers (on its TimeSource) and
/// callbacks attached to wait handles all run on the thread in run(), one at a time.
/// call(), stopAsync(), on() and remove() may be called from any thread.
class VORN_API EventLoop : public IEventLoop {
public:
    EventLoop();
    /// `time` runs the timers (the system's clock unless given).
    explicit EventLoop(std::shared_ptr<Vorn::Log::ILog> log, std::shared_ptr<Vorn::TimeSource> time = nullptr);
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void run() override;
    void call(Vorn::UniqueFunction<void()>&& fn, std::chrono::milliseconds delay) override;
    void call(Vorn::UniqueFunction<void()>&& fn) override;
    void stopAsync() override;

    /// Runs `fn` on the loop thread whenever `handle` is ready; with `once` only the first time.
    /// The loop does not own the descriptor and never closes it.
    EventLoop& on(WaitHandle handle, Vorn::UniqueFunction<void()>&& fn, bool once);
    EventLoop& on(const IFuture& future, Vorn::UniqueFunction<void()>&& fn, bool once);
    bool remove(WaitHandle handle);

    static std::string msgToString(int id);

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        Vorn::UniqueFunction<void()> fn;
    };

    void cleanUp();

    std::mutex m_mutex;
    MsgQueue m_queue;
    MsgMonitor m_monitor;
    std::list<Timer> m_timers;
    Event m_timerEvent;
    // Shared so that a handler stays alive while it runs even if another thread removes it.
    std::unordered_map<int, std::shared_ptr<Vorn::UniqueFunction<void()>>> m_handlers;
    int m_nextHandleId = 0;
    bool m_running = false;
    std::shared_ptr<Vorn::Log::ILog> m_log;
    std::shared_ptr<Vorn::TimeSource> m_time;
};

} // namespace Vorn::Async::EventLoop
