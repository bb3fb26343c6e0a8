#include <Vorn/Platform/Caller.h>

#include <atomic>

namespace Vorn::Platform {

namespace {

thread_local Caller t_caller;
thread_local bool t_told = false;
std::atomic<uint64_t> g_lastApiClient{0};

} // namespace

Caller Caller::newApiClient()
{
    return {Kind::ApiClient, ++g_lastApiClient};
}

Caller Caller::current()
{
    return t_caller;
}

void Caller::startThreadAs(Caller caller)
{
    t_caller = caller;
    t_told = true;
}

bool Caller::isThreadTold()
{
    return t_told;
}

CallerScope::CallerScope(Caller caller) : m_previous(t_caller), m_previousTold(t_told)
{
    t_caller = caller;
    t_told = true;
}

CallerScope::~CallerScope()
{
    t_caller = m_previous;
    t_told = m_previousTold;
}

} // namespace Vorn::Platform
