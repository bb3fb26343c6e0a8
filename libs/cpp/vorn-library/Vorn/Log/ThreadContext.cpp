/*
 * Keeps a per-thread pointer to the innermost ThreadContext. Each constructor remembers the
 * previous one and becomes current, and the destructor restores the previous one, so contexts must
 * end in reverse order of creation.
 */
#include <Vorn/Log/ThreadContext.h>

#include <utility>

namespace Vorn::Log {

namespace {
thread_local ThreadContext* t_current = nullptr;
}

ThreadContext::ThreadContext() : ThreadContext(std::string(), 0) {}

ThreadContext::ThreadContext(int32_t subsystem) : ThreadContext(std::string(), subsystem) {}

ThreadContext::ThreadContext(std::string context, int32_t subsystem)
    : m_context(std::move(context)), m_subsystem(subsystem), m_previous(t_current)
{
    t_current = this;
}

ThreadContext::~ThreadContext()
{
    t_current = m_previous;
}

ThreadContext* ThreadContext::instance()
{
    return t_current;
}

std::string ThreadContext::context()
{
    // Returns a copy of the text; a thread without a context gets an empty string here and
    // subsystem 0 below.
    return t_current ? t_current->m_context : std::string();
}

int32_t ThreadContext::subsystem()
{
    return t_current ? t_current->m_subsystem : 0;
}

void ThreadContext::setSubsystem(int32_t subsystem)
{
    if (t_current)
        t_current->m_subsystem = subsystem;
}

void ThreadContext::setInstance(ThreadContext* context)
{
    t_current = context;
}

} // namespace Vorn::Log
