#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <Vorn/Async/EventLoop/Msg.h>
#include <Vorn/Async/EventLoop/MsgQueue.h>
#include <Vorn/Async/WaitHandle.h>
#include <Vorn/Export.h>

namespace Vorn::Log {
class ILog;
}

namespace Vorn::Async::EventLoop {

/// Waits on a list of descriptors with one poll() and turns the ready one into a message.
/// It has no lock of its own: its owner serialises access with the mutex passed to wait(), which
/// wait() releases while it polls, so entries may change meanwhile.
class VORN_API MsgMonitor {
public:
    MsgMonitor(std::shared_ptr<Vorn::Log::ILog> log, std::string (*msgToString)(int));
    ~MsgMonitor();

    MsgMonitor& add(int id, WaitHandle handle, bool once);
    MsgMonitor& add(MsgQueue& queue);
    /// Removes the first entry with this descriptor; its id, or 0 when none had it.
    int remove(WaitHandle handle);
    void clear();

    /// Polls all entries up to `timeout` (negative: no limit) with `lock` released; returns the
    /// message of a ready entry, Msg(258) on time-out or Msg(-1) for an invalid descriptor.
    /// Ready entries are served in turn, starting after the one served last, so a descriptor that
    /// stays ready cannot keep the others (the posted messages among them) waiting.
    std::unique_ptr<Msg> wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);

private:
    struct Entry {
        WaitHandle handle;
        uint64_t key;
        bool once;
        std::function<std::unique_ptr<Msg>()> factory;
    };

    std::vector<pollfd> m_pollFds;
    std::vector<uint64_t> m_pollKeys;
    std::vector<Entry> m_entries;
    std::string (*m_msgToString)(int);
    std::shared_ptr<Vorn::Log::ILog> m_log;
    bool m_dirty = true;
    uint64_t m_nextKey = 1;
    size_t m_nextServed = 0;
};

} // namespace Vorn::Async::EventLoop
