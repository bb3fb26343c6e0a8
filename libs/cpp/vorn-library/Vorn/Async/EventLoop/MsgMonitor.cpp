/*
 * Turns the readiness of a set of descriptors into loop messages. Each entry pairs a wait handle
 * with a message factory, a unique key and a once flag. Edits mark the poll arrays dirty, and
 * wait() rebuilds them only then. It polls a copy with the owner's lock released and maps each
 * ready descriptor back to its entry by key.
 */
#include <Vorn/Async/EventLoop/MsgMonitor.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <unistd.h>

namespace Vorn::Async::EventLoop {

// msgToString may be null; wait() then writes no debug line.
MsgMonitor::MsgMonitor(std::shared_ptr<Vorn::Log::ILog> log, std::string (*msgToString)(int))
    : m_msgToString(msgToString), m_log(std::move(log))
{
}

MsgMonitor::~MsgMonitor() = default;

MsgMonitor& MsgMonitor::add(int id, WaitHandle handle, bool once)
{
    // Each call of the factory builds a fresh Msg with this id. The key counts up from 1 and names
    // the entry across a wait, even when erasures shift positions in the vector.
    m_entries.push_back(Entry{handle, m_nextKey++, once, [id] { return std::make_unique<Msg>(id); }});
    m_dirty = true;
    return *this;
}

MsgMonitor& MsgMonitor::add(MsgQueue& queue)
{
    // The queue is captured by reference and must outlive this entry. Its factory pops the next
    // message, or gives null when the queue is empty.
    m_entries.push_back(Entry{queue.handle(), m_nextKey++, false, [&queue] { return queue.pop(); }});
    m_dirty = true;
    return *this;
}

int MsgMonitor::remove(WaitHandle handle)
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.handle == handle; });
    if (it == m_entries.end())
        return 0;
    // The id is read from one message built by the entry's factory; a factory that gives null
    // yields 0, the same as not found.
    std::unique_ptr<Msg> probe = it->factory();
    const int id = probe ? probe->id : 0;
    m_entries.erase(it);
    m_dirty = true;
    return id;
}

void MsgMonitor::clear()
{
    m_entries.clear();
    m_pollFds.clear();
    m_pollKeys.clear();
    m_dirty = true;
}

std::unique_ptr<Msg> MsgMonitor::wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout)
{
    if (m_dirty) {
        m_pollFds.clear();
        m_pollKeys.clear();
        for (const Entry& e : m_entries) {
            m_pollFds.push_back(pollfd{e.handle.fd, e.handle.events, 0});
            m_pollKeys.push_back(e.key);
        }
        m_dirty = false;
    }
    // Poll a private copy: the entries may change while the lock is released.
    std::vector<pollfd> fds = m_pollFds;
    const std::vector<uint64_t> keys = m_pollKeys;
    // A negative timeout means no limit (-1 to poll). A longer count is held at INT_MAX, so
    // 3,000,000,000 ms becomes 2,147,483,647.
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));

    lock.unlock();
    const int rc = ::poll(fds.data(), fds.size(), ms);
    const int err = errno;
    lock.lock();

    if (rc < 0) {
        // A signal that interrupts the poll is reported as a time-out, so the caller recomputes
        // its timers and waits again.
        if (err == EINTR)
            return std::make_unique<Msg>(Msg::WaitTimeout);
        m_log->write(Vorn::Log::Level::Error, Vorn::format("MsgMonitor: Wait failed: %d", err));
        return std::make_unique<Msg>(Msg::Invalid);
    }
    if (rc == 0 || fds.empty())
        return std::make_unique<Msg>(Msg::WaitTimeout);

    const size_t count = fds.size();
    // The scan starts after the entry served last and wraps: with three descriptors and entry 1
    // served last, it checks 2, 0, 1. The modulo keeps the start in range if the set shrank.
    const size_t start = m_nextServed % count;
    for (size_t step = 0; step < count; ++step) {
        const size_t i = (start + step) % count;
        if (fds[i].revents == 0)
            continue;
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.key == keys[i]; });
        if (it == m_entries.end())
            continue; // removed while we waited
        if (fds[i].revents & POLLNVAL)
            return std::make_unique<Msg>(Msg::Invalid);
        if (it->handle.consume) {
            uint64_t value;
            if (::read(it->handle.fd, &value, sizeof(value)) < 0 && errno == EAGAIN)
                continue; // another waiter consumed the signal
        }
        std::unique_ptr<Msg> msg = it->factory();
        if (!msg)
            continue; // the queue was emptied meanwhile
        if (m_msgToString && m_log->levelEnabled(Vorn::Log::Level::Debug))
            m_log->write(Vorn::Log::Level::Debug,
                         Vorn::format("Message | msg=%s | id=%d", m_msgToString(msg->id).c_str(), msg->id));
        if (it->once) {
            m_entries.erase(it);
            m_dirty = true;
        }
        m_nextServed = i + 1;
        return msg;
    }
    // Every ready entry was skipped, so the caller simply waits again.
    return std::make_unique<Msg>(Msg::WaitTimeout);
}

} // namespace Vorn::Async::EventLoop
