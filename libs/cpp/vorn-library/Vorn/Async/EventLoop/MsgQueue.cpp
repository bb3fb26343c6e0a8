#include <Vorn/Async/EventLoop/MsgQueue.h>

namespace Vorn::Async::EventLoop {

MsgQueue::MsgQueue() : m_event(true) {}

MsgQueue::~MsgQueue() = default;

void MsgQueue::push(std::unique_ptr<Msg> msg)
{
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(msg));
    // The event stays set while anything is queued, so only the first message needs to set it.
    if (m_messages.size() == 1)
        m_event.set();
}

std::unique_ptr<Msg> MsgQueue::pop()
{
    std::lock_guard lock(m_mutex);
    if (m_messages.empty())
        return nullptr;
    std::unique_ptr<Msg> msg = std::move(m_messages.front());
    m_messages.pop_front();
    if (m_messages.empty())
        m_event.reset();
    return msg;
}

void MsgQueue::clear()
{
    std::deque<std::unique_ptr<Msg>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_messages);
        m_event.reset();
    }
    // Destroyed outside the lock: a dropped callback's captures may post again.
}

} // namespace Vorn::Async::EventLoop
