/*
 * Builds kept calls and makes them as their owner: each call opens a CallerScope for the owner,
 * then hands service, operation and params to the given caller.
 */
#include <Vorn/Platform/IServiceCaller.h>
#include <Vorn/Platform/KeptCall.h>

namespace Vorn::Platform {

KeptCall::KeptCall(std::shared_ptr<const std::string> service, std::shared_ptr<const std::string> operation,
                   Caller owner)
    : m_service(std::move(service)), m_operation(std::move(operation)), m_owner(owner)
{
}

// Wraps each name in a new shared string; callers that share names pass the shared form.
KeptCall::KeptCall(std::string service, std::string operation, Caller owner)
    : KeptCall(std::make_shared<const std::string>(std::move(service)),
               std::make_shared<const std::string>(std::move(operation)), owner)
{
}

Variant KeptCall::call(const IServiceCaller& caller, const std::string& params) const
{
    // Held until return, so the owner stays current even while call() throws.
    const CallerScope scope(m_owner);
    return caller.call(service(), operation(), params);
}

void KeptCall::callDroppingReply(const IServiceCaller& caller, const std::string& params) const
{
    const CallerScope scope(m_owner);
    caller.callDroppingReply(service(), operation(), params);
}

// Static, so a default-made call's service() and operation() return a reference that outlives it.
const std::string& KeptCall::empty()
{
    static const std::string none;
    return none;
}

} // namespace Vorn::Platform
