/*
 * Runs each active object's loop on a thread of its own, from construction until stopAndJoin,
 * which the destructor also calls.
 */
#include <Vorn/Async/ActiveObjectHelper.h>
#include <Vorn/Log/ThreadContext.h>
#include <Vorn/System/LibraryThread.h>

namespace Vorn::Async {

// m_loop is declared before m_log, so the loop copies the log before m_log takes it over by move.
AbstractActiveObjectHelper::AbstractActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log)
    : m_loop(log), m_log(std::move(log))
{
}

AbstractActiveObjectHelper::~AbstractActiveObjectHelper() = default;

ActiveObjectHelper::ActiveObjectHelper(std::shared_ptr<Vorn::Log::ILog> log, Vorn::Platform::Caller serves)
    : AbstractActiveObjectHelper(std::move(log))
{
    m_thread = std::make_unique<std::thread>(Vorn::System::LibraryThread::start(serves, "", [this] {
        Vorn::Log::ThreadContext context;
        m_loop.run();
    }));
}

ActiveObjectHelper::~ActiveObjectHelper()
{
    stopAndJoin();
}

void ActiveObjectHelper::stopAndJoin()
{
    // Once the thread has been joined it is no longer joinable, so later calls do nothing.
    if (m_thread && m_thread->joinable()) {
        m_loop.stopAsync();
        m_thread->join();
    }
}

} // namespace Vorn::Async
