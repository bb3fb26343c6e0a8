#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <Vorn/Async/Event.h>
#include <Vorn/Async/EventLoop/Msg.h>
#include <Vorn/Export.h>

namespace Vorn::Async::EventLoop {

/// The loop's posted messages in arrival order, with a manual-reset event that is set while the
/// queue is not empty. Thread-safe.
class VORN_API MsgQueue {
public:
    MsgQueue();
    ~MsgQueue();

    void push(std::unique_ptr<Msg> msg);
    /// The first message, or null when the queue is empty.
    std::unique_ptr<Msg> pop();
    /// Drops every message unrun and resets the event.
    void clear();

    WaitHandle handle() const { return m_event.handle(); }
    std::mutex& mutex() { return m_mutex; }

private:
    std::deque<std::unique_ptr<Msg>> m_messages;
    Event m_event;
    std::mutex m_mutex;
};

} // namespace Vorn::Async::EventLoop
