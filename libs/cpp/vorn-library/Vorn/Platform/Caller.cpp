/*
 * Keeps each thread's caller in a thread-local starting as Caller{}, numbers API clients from one
 * atomic counter, and lets CallerScope swap a caller in and restore the previous one.
 */
#include <Vorn/Platform/Caller.h>

#include <atomic>

namespace Vorn::Platform {

namespace {

thread_local Caller t_caller;
std::atomic<uint64_t> g_lastApiClient{0};

} // namespace

Caller Caller::newApiClient()
{
    // Pre-increment makes the first number 1, so 0 stays unknown()'s.
    return {Kind::ApiClient, ++g_lastApiClient};
}

Caller Caller::current()
{
    return t_caller;
}

void Caller::startThreadAs(Caller caller)
{
    t_caller = caller;
}

CallerScope::CallerScope(Caller caller) : m_previous(t_caller)
{
    t_caller = caller;
}

CallerScope::~CallerScope()
{
    t_caller = m_previous;
}

} // namespace Vorn::Platform
