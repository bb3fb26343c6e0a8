#include <Vorn/Async/Threads/Manager.h>
#include <Vorn/Async/Threads/Thread.h>
#include <Vorn/Format.h>
#include <Vorn/Log/ILog.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/Reflection/TypeName.h>

#include <exception>
#include <sstream>
#include <typeinfo>
#include <unistd.h>

namespace Vorn::Async::Threads {

Thread::Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout)
    : Thread(manager, std::move(log), idleTimeout, nullptr, std::string())
{
}

Thread::Thread(Manager* manager, std::shared_ptr<Vorn::Log::ILog> log, std::chrono::milliseconds idleTimeout,
               const std::function<void()>& work, const std::string& workName)
    : m_manager(manager), m_log(std::move(log)), m_idleTimeout(idleTimeout)
{
    // Held until the id is recorded: the new thread's loop starts by taking this lock.
    std::lock_guard lock(m_mutex);
    if (work) {
        m_work = work;
        m_workName = workName;
        m_state = WorkAssigned;
        m_event.set();
    }
    m_thread = std::thread(&Thread::threadStartRoutine, this);
    m_id = m_thread.get_id();
    std::ostringstream text;
    text << m_id;
    m_idText = text.str();
}

Thread::~Thread() = default;

void Thread::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

bool Thread::executeAsync(const std::function<void()>& work, const std::string& workName)
{
    std::lock_guard lock(m_mutex);
    switch (m_state) {
    case Idle:
        m_work = work;
        m_workName = workName;
        m_state = WorkAssigned;
        m_event.set();
        return true;
    case Quitting:
        return false;
    default:
        std::terminate();
    }
}

void Thread::stopAsync()
{
    std::lock_guard lock(m_mutex);
    switch (m_state) {
    case Idle:
        m_quitRequested = true;
        m_event.set();
        break;
    case Quitting:
        break;
    default:
        std::terminate();
    }
}

void Thread::threadStartRoutine()
{
    try {
        Vorn::Log::ThreadContext context;
        eventLoop();
        m_manager->onThreadBeingDestroyed(m_id);
        std::lock_guard lock(m_mutex);
        m_state = Ended;
        if (m_work)
            std::terminate();
    } catch (const std::exception& e) {
        m_log->log(Vorn::Log::Level::Critical,
                   Vorn::format("Thread Manager: Unexpected std::exception (see next entry). Process will be terminated. "
                                "| id=%s | workName=%s",
                                m_idText.c_str(), m_workName.c_str()),
                   "", Vorn::Log::DataType(0), __FILE__, __LINE__);
        m_log->log(Vorn::Log::Level::Critical,
                   Vorn::formatWithClass(e.what(), Vorn::Reflection::typeName(typeid(e)).c_str()), "",
                   Vorn::Log::DataType(0), __FILE__, __LINE__);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::terminate();
    } catch (...) {
        m_log->log(Vorn::Log::Level::Critical,
                   Vorn::format("Thread Manager: Unexpected unknown exception. Process will be terminated. "
                                "| id=%s | workName=%s",
                                m_idText.c_str(), m_workName.c_str()),
                   "", Vorn::Log::DataType(0), __FILE__, __LINE__);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::terminate();
    }
}

void Thread::eventLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_event.waitFor(lock, m_idleTimeout)) {
            if (m_log->levelEnabled(Vorn::Log::Level::Trace))
                m_log->log(Vorn::Log::Level::Trace,
                           Vorn::format("ThreadManager: Thread idle timeout | id=%s | timeout=%s", m_idText.c_str(),
                                        Vorn::formatDuration(m_idleTimeout).c_str()),
                           "", Vorn::Log::DataType(0), __FILE__, __LINE__);
            m_state = Quitting;
            return;
        }
        if (m_quitRequested) {
            if (m_log->levelEnabled(Vorn::Log::Level::Trace))
                m_log->log(Vorn::Log::Level::Trace,
                           Vorn::format("ThreadManager: Thread requested to quit | id=%u",
                                        static_cast<unsigned>(::gettid())),
                           "", Vorn::Log::DataType(0), __FILE__, __LINE__);
            m_state = Quitting;
            return;
        }
        if (m_state != WorkAssigned || !m_work)
            std::terminate();
        lock.unlock();
        m_work();
        lock.lock();
        m_state = Idle;
        std::function<void()> done = std::move(m_work);
        m_work = nullptr;
        lock.unlock();
        done = nullptr; // the copy's captures are released without the lock
        m_manager->onThreadWorkFinished(m_id);
        lock.lock();
    }
}

} // namespace Vorn::Async::Threads
