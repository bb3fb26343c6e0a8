/*
 * Asks the host, through the proxy, for the task run's state on every canceled() call; nothing is
 * cached.
 */
#include <Vorn/Platform/Proxy/Tasks/Proxy.h>
#include <Vorn/Platform/Proxy/Tasks/RunContextImpl.h>
#include <Vorn/Tasks/TaskRun.h>

namespace Vorn::Platform::Proxy::Tasks {

RunContextImpl::~RunContextImpl() = default;

bool RunContextImpl::canceled() const
{
    return m_proxy->getTaskRunInfo(m_taskId).state == Vorn::Tasks::TaskRun::Canceling;
}

} // namespace Vorn::Platform::Proxy::Tasks
