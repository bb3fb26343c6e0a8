#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Async/Threads/Thread.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Reflection/TypeName.h>
#include <Vorn/System/LibraryThread.h>

#include <exception>
#include <sstream>
#include <typeinfo>
#include <unistd.h>

namespace Vorn::Async::Threads {

Thread::Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout,
               WorkItem first)
    : m_manager(manager), m_log(std::move(log)), m_idleTimeout(idleTimeout), m_item(std::move(first))
{
    // The manager holds its mutex while it creates a thread, and the new thread reads m_id only
    // under that mutex.
    m_thread = Vorn::System::LibraryThread::start(m_manager->m_serves, "", [this] { threadStartRoutine(); });
    m_id = m_thread.get_id();
}

Thread::~Thread() = default;

void Thread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

// The flag is set under the thread's mutex and the thread woken after it is released: woken
// under it, the thread would run only to block on the mutex the waker still holds, which costs a
// second pair of switches per wake-up. The Thread outlives the call (the manager deletes a thread
// only once it has ended and no wake-up is under way).
void Thread::wake()
{
    {
        std::lock_guard lock(m_mutex);
        m_event.signalled = true;
    }
    m_event.cv.notify_one();
}

void Thread::stopAsync()
{
    {
        std::lock_guard lock(m_mutex);
        m_quitRequested = true;
        m_event.signalled = true;
    }
    m_event.cv.notify_one();
}

const char* Thread::workName() const
{
    return m_workName ? m_workName->c_str() : "";
}

void Thread::threadStartRoutine()
{
    try {
        std::ostringstream text;
        text << std::this_thread::get_id();
        m_idText = text.str();
        Vorn::Log::ThreadContext context;
        eventLoop();
        if (m_item.work)
            std::terminate();
    } catch (const std::exception& e) {
        m_log->write(
            Vorn::Log::Level::Critical,
            Vorn::format("Thread Manager: Unexpected std::exception (see next entry). Process will be terminated. "
                         "| id=%s | workName=%s",
                         m_idText.c_str(), workName()));
        m_log->write(Vorn::Log::Level::Critical,
                     Vorn::formatWithClass(e.what(), Vorn::Reflection::typeName(typeid(e)).c_str()));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::terminate();
    } catch (...) {
        m_log->write(Vorn::Log::Level::Critical,
                     Vorn::format("Thread Manager: Unexpected unknown exception. Process will be terminated. "
                                  "| id=%s | workName=%s",
                                  m_idText.c_str(), workName()));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::terminate();
    }
}

void Thread::eventLoop()
{
    for (;;) {
        m_workName = std::move(m_item.name);
        m_item.work();
        // The captures go before the thread counts as free for the next item.
        m_item.work = nullptr;
        if (m_manager->takeNextWork(*this, m_item))
            continue;
        for (;;) {
            bool signalled;
            {
                std::unique_lock lock(m_mutex);
                signalled = m_event.waitFor(lock, m_idleTimeout);
            }
            const Manager::Wakeup wakeup = m_manager->onThreadWoken(*this, !signalled, m_item);
            if (wakeup == Manager::Wakeup::Work)
                break;
            if (wakeup == Manager::Wakeup::QuitOnTimeout) {
                if (m_log->levelEnabled(Vorn::Log::Level::Trace))
                    m_log->write(Vorn::Log::Level::Trace,
                                 Vorn::format("ThreadManager: Thread idle timeout | id=%s | timeout=%s",
                                              m_idText.c_str(), Vorn::formatDuration(m_idleTimeout).c_str()));
                return;
            }
            if (wakeup == Manager::Wakeup::QuitOnRequest) {
                if (m_log->levelEnabled(Vorn::Log::Level::Trace))
                    m_log->write(Vorn::Log::Level::Trace,
                                 Vorn::format("ThreadManager: Thread requested to quit | id=%u",
                                              static_cast<unsigned>(::gettid())));
                return;
            }
        }
    }
}

} // namespace Vorn::Async::Threads
